/*
 * Sorts durations into fixed buckets and turns the counts into Prometheus samples. observe touches
 * a single bucket and the sum; the cumulative figures are formed only when collect walks the
 * buckets from the smallest bound up.
 */
#include "metrics/latency_histogram.h"

#include <fmt/format.h>

#include <algorithm>

namespace dravel {
namespace {

// The bounds in nanoseconds, so an observation compares integers.
constexpr std::array<std::int64_t, LatencyHistogram::kBounds.size()> boundsNs() {
  std::array<std::int64_t, LatencyHistogram::kBounds.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Adding 0.5 rounds to the nearest nanosecond; the cast alone truncates, so a product a hair
    // under 2500000 would come out one too low.
    out[i] = static_cast<std::int64_t>(LatencyHistogram::kBounds[i] * 1e9 + 0.5);
  }
  return out;
}
constexpr auto kBoundsNs = boundsNs();

MetricSample withLe(const MetricLabels& labels, std::string le, double value) {
  MetricSample s{labels, value, "_bucket"};
  s.labels.emplace_back("le", std::move(le));
  return s;
}

}  // namespace

void LatencyHistogram::observe(std::chrono::nanoseconds d) {
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  // Upper bounds are inclusive: a value equal to a bound falls in its bucket.
  const std::size_t i = static_cast<std::size_t>(
      std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), ns) - kBoundsNs.begin());
  // For a duration above every bound, lower_bound returns the end, which is the index of the extra
  // bucket: 60 s gives 14, 61 s gives 15.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

std::uint64_t LatencyHistogram::count() const {
  std::uint64_t n = 0;
  for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
  return n;
}

void LatencyHistogram::collect(const MetricLabels& labels, std::vector<MetricSample>* out) const {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out->push_back(withLe(labels, fmt::format("{}", kBounds[i]), static_cast<double>(cumulative)));
  }
  // This one total serves both +Inf and _count, so they agree even while other threads observe.
  // The sum is loaded separately and may differ by observations in progress.
  cumulative += buckets_[kBounds.size()].load(std::memory_order_relaxed);
  out->push_back(withLe(labels, "+Inf", static_cast<double>(cumulative)));
  out->push_back(
      {labels, static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9, "_sum"});
  out->push_back({labels, static_cast<double>(cumulative), "_count"});
}

}  // namespace dravel
