// A Prometheus histogram of durations over fixed buckets, from a
// millisecond to a minute. Observing is two relaxed atomic additions (the
// bucket and the sum), so the per-file path takes no lock; a scrape adds the
// buckets up.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "metrics/registry.h"

namespace dravel {

class LatencyHistogram {
 public:
  // Upper bounds in seconds, ascending; a last, unnamed bucket holds the
  // rest (le="+Inf").
  static constexpr std::array<double, 15> kBounds = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

  // A negative duration (a clock that went back) counts as zero.
  void observe(std::chrono::nanoseconds d);

  // The histogram's samples with `labels`: one `_bucket` per bound and
  // +Inf, cumulative, with `le` after the labels, then `_sum` (seconds) and
  // `_count`. The +Inf bucket always equals the count.
  void collect(const MetricLabels& labels, std::vector<MetricSample>* out) const;

  std::uint64_t count() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sumNs_{0};
};

}  // namespace dravel
