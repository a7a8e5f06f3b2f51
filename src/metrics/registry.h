// Counters and gauges the service keeps about itself, and the registry that
// gathers them for a scrape. Updates are single relaxed atomic operations, so
// the per-file path pays no lock for them; only registering a family and
// gathering a scrape take the registry's lock.
//
// Thread safety: every type here may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dravel {

// A value that only goes up.
class Counter {
 public:
  void add(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A whole number that goes up and down (busy workers, files in flight).
class LevelGauge {
 public:
  void add(std::int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// A measured value that is set, not counted (a duration, a timestamp).
class Gauge {
 public:
  void set(double v) { v_.store(v, std::memory_order_relaxed); }
  double value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

struct MetricSample {
  MetricLabels labels;
  double value = 0;
  // Appended to the family's name: a histogram's "_bucket", "_sum" and
  // "_count"; empty for counters and gauges.
  std::string suffix{};
};

enum class MetricType { kCounter, kGauge, kHistogram };

// One metric name with its samples, as a scrape sees it.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<MetricSample> samples;
};

class MetricsRegistry {
 public:
  // Appends the family's current samples; called at every scrape, on the
  // scraping thread, without the registry's lock held (it may take other
  // locks, never the registry's).
  using Collect = std::function<void(std::vector<MetricSample>* out)>;

  // Registers a family. Families are gathered in registration order; a name
  // registered again replaces the earlier one.
  void add(std::string name, std::string help, MetricType type, Collect collect);
  // A family of one unlabelled sample read from a counter that outlives the
  // registry's use.
  void addCounter(std::string name, std::string help, const Counter* counter);
  void addGauge(std::string name, std::string help, const Gauge* gauge);
  void addGauge(std::string name, std::string help, const LevelGauge* gauge);
  // A gauge read by a function at every scrape (queue depth, figures kept by
  // other stores).
  void addGauge(std::string name, std::string help, std::function<double()> read);

  std::vector<MetricFamily> collect() const;

 private:
  struct Entry {
    std::string name;
    std::string help;
    MetricType type;
    Collect collect;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

}  // namespace dravel
