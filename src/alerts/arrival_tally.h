// The files that arrived in each group, as far as its `expect:` rules count
// them: per rule the times of the arrivals its masks match, kept for nine
// days. Thread-safe: the delivering threads add, the alerts thread counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "config/config.h"

namespace dravel {

class ArrivalTally {
 public:
  // The groups (and their expect rules) arrivals are matched against from
  // now on; tallies of rules that are gone go with them.
  void adopt(std::shared_ptr<const Config> cfg);

  // Whether any group has expect rules: the delivering threads ask first,
  // so without them an arrival costs no lock and no clock reading.
  bool counting() const { return counting_.load(std::memory_order_relaxed); }

  // A file named `name` of group `group` arrived at `at`.
  void arrived(std::int32_t group, std::string_view name, WallTime at);

  // Arrivals counted for expect rule `index` of `group` at or after `since`.
  std::size_t countSince(std::int32_t group, std::size_t index, WallTime since) const;

  // Drops what arrived before `before`.
  void forget(WallTime before);

 private:
  using Key = std::pair<std::int32_t, std::size_t>;
  std::atomic<bool> counting_{false};
  mutable std::mutex mu_;
  std::shared_ptr<const Config> cfg_;          // guarded by mu_
  std::map<Key, std::deque<WallTime>> times_;  // guarded by mu_; oldest first
};

}  // namespace dravel
