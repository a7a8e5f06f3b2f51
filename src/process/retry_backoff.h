// When failed work is tried again: after the first failure at the next pass,
// then after 2, 4, 8 ... passes' worth of time, up to a cap. The same rule
// serves a (file, rule) pair and a whole destination.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace dravel {

struct RetryPolicy {
  std::chrono::seconds pass{1};   // rescaninterval
  std::chrono::seconds cap{600};  // retry_max_interval

  // When work that failed for the `failures`-th time at `failedAt` is due.
  // Half a pass is taken off, so a retry meant for the next pass is not
  // missed by a pass that began a moment early.
  WallTime nextRetry(WallTime failedAt, std::int32_t failures) const;
};

// Destinations (a directory, a server) that failed, so the files bound for
// them wait instead of each failing in turn. Thread-safe.
class DestinationBackoff {
 public:
  // The moment `dest` is due again, when it is still waiting at `now`.
  std::optional<WallTime> waiting(const std::string& dest, WallTime now) const;
  // Records a failure; returns when `dest` is due again.
  WallTime failed(const std::string& dest, WallTime now, const RetryPolicy& policy);
  void succeeded(const std::string& dest);

  // Every destination that failed and has not succeeded since, by name.
  struct Failing {
    std::string dest;
    std::int32_t failures = 0;
    WallTime nextRetry{};
  };
  std::vector<Failing> failingNow() const;

 private:
  struct State {
    std::int32_t failures = 0;
    WallTime nextRetry{};
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, State> failing_;  // guarded by mu_
};

}  // namespace dravel
