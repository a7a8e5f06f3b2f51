/*
 * Spaces out retries by failure count and keeps a mutex-guarded table of failing destinations.
 * Reaching the due time lets work through but leaves the count, so another failure waits longer,
 * up to the cap. Success erases the entry and starts afresh.
 */
#include "process/retry_backoff.h"

#include <algorithm>

#include "base/backoff.h"

namespace dravel {

WallTime RetryPolicy::nextRetry(WallTime failedAt, std::int32_t failures) const {
  using std::chrono::seconds;
  // A zero pass counts as 1 s, since doubling zero would never grow.
  const seconds delay = doublingDelay(std::max(pass, seconds(1)), failures, cap);
  // Cast before halving: a 1 s pass yields 500 ms, where whole seconds would truncate to 0.
  return failedAt + std::chrono::duration_cast<WallTime::duration>(delay) -
         std::chrono::duration_cast<WallTime::duration>(pass) / 2;
}

std::optional<WallTime> DestinationBackoff::waiting(const std::string& dest, WallTime now) const {
  std::lock_guard lock(mu_);
  if (failing_.empty()) return std::nullopt;
  auto it = failing_.find(dest);
  // An entry due exactly at `now` no longer waits.
  if (it == failing_.end() || it->second.nextRetry <= now) return std::nullopt;
  return it->second.nextRetry;
}

WallTime DestinationBackoff::failed(const std::string& dest, WallTime now,
                                    const RetryPolicy& policy) {
  std::lock_guard lock(mu_);
  State& s = failing_[dest];
  ++s.failures;
  s.nextRetry = policy.nextRetry(now, s.failures);
  return s.nextRetry;
}

void DestinationBackoff::succeeded(const std::string& dest) {
  std::lock_guard lock(mu_);
  if (!failing_.empty()) failing_.erase(dest);
}

std::vector<DestinationBackoff::Failing> DestinationBackoff::failingNow() const {
  std::vector<Failing> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [dest, s] : failing_) out.push_back(Failing{dest, s.failures, s.nextRetry});
  }
  // Sorted outside the lock, so other callers are not held up.
  std::sort(out.begin(), out.end(),
            [](const Failing& a, const Failing& b) { return a.dest < b.dest; });
  return out;
}

}  // namespace dravel
