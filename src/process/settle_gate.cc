/*
 * Decides whether a file has been still for long enough. A change time that is not ahead of the
 * wall clock is compared with it directly, while one ahead of it is watched in a map and timed on
 * the steady clock. The size of the map is published after each update, so forgetting a path can
 * skip the lock when nothing is watched.
 */
#include "process/settle_gate.h"

#include <algorithm>

namespace dravel {

bool SettleGate::settled(const std::string& path, const FileIdentity& id,
                         std::chrono::seconds minAge, WallTime now, Steady steadyNow,
                         Steady* settlesAt) {
  if (minAge <= std::chrono::seconds::zero()) return true;
  const WallTime changed{std::chrono::nanoseconds(std::max(id.mtimeNs, id.ctimeNs))};
  if (changed <= now) {
    if (now - changed >= minAge) {
      // It may have been watched while its time was still ahead. This locks mu_, so it must not be
      // called with the lock held.
      forget(path);
      return true;
    }
    if (settlesAt != nullptr) {
      *settlesAt =
          steadyNow + std::chrono::duration_cast<Steady::duration>(minAge - (now - changed));
    }
    return false;
  }
  std::lock_guard lock(mu_);
  auto it = watched_.find(path);
  if (it == watched_.end() || !(it->second.identity == id)) {
    if (it == watched_.end() && watched_.size() >= kMaxWatched) watched_.clear();
    watched_[path] = Watched{id, steadyNow};
    count_.store(watched_.size(), std::memory_order_relaxed);
    if (settlesAt != nullptr) *settlesAt = steadyNow + minAge;
    return false;
  }
  if (steadyNow - it->second.since < minAge) {
    if (settlesAt != nullptr) *settlesAt = it->second.since + minAge;
    return false;
  }
  watched_.erase(it);
  count_.store(watched_.size(), std::memory_order_relaxed);
  return true;
}

void SettleGate::forget(const std::string& path) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mu_);
  watched_.erase(path);
  count_.store(watched_.size(), std::memory_order_relaxed);
}

}  // namespace dravel
