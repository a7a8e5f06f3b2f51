// Per-rule counters: files handled, their bytes and failures, for each
// (group label, rule key, mode) a configuration has had since the start. The
// label is the group's `name`, or its position in scangroups when it has
// none.
// A reload that drops a rule keeps its counters: a counter never goes back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/day_counter.h"
#include "metrics/latency_histogram.h"
#include "metrics/registry.h"

namespace dravel {

struct RuleSeries {
  RuleSeries(std::string_view g, std::int64_t r, std::string_view m) : group(g), rule(r), mode(m) {}
  const std::string group;  // the group's name, or its position in scangroups ("0")
  const std::int64_t rule;  // the rule's key
  const std::string mode;
  Counter files;            // files the rule handled
  Counter bytes;            // their sizes as listed
  Counter failures;         // tries that reported an error
  DayCounter handledToday;  // files handled on the current local day
  Gauge lastSuccess;        // when it last handled a file, Unix seconds; 0: not yet
  // From the listing or change event that queued a file to its delivery.
  LatencyHistogram latency;
};

class RuleSeriesSet {
 public:
  RuleSeriesSet();
  ~RuleSeriesSet();
  RuleSeriesSet(const RuleSeriesSet&) = delete;
  RuleSeriesSet& operator=(const RuleSeriesSet&) = delete;

  // The counters of one label set, made on first use. Once a label set
  // exists, finding it takes no lock: the sorted index is published through
  // an atomic pointer and never changed after that.
  RuleSeries& get(std::string_view group, std::int64_t rule, std::string_view mode);
  // A group without a name, by its position.
  RuleSeries& get(std::size_t group, std::int64_t rule, std::string_view mode) {
    return get(std::to_string(group), rule, mode);
  }

  // Every label set, sorted by group, rule and mode.
  std::vector<const RuleSeries*> all() const;

 private:
  using Index = std::vector<RuleSeries*>;  // sorted by (group, rule, mode)
  static RuleSeries* find(const Index& index, std::string_view group, std::int64_t rule,
                          std::string_view mode);

  std::atomic<const Index*> index_;
  std::mutex mu_;                  // guards series_ and indexes_; taken only to add a label set
  std::deque<RuleSeries> series_;  // stable addresses
  // Every index ever published: a reader may still be searching an old one.
  // The number of label sets is bounded by the configurations' rules.
  std::vector<std::unique_ptr<const Index>> indexes_;
};

}  // namespace dravel
