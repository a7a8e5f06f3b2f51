#include "alerts/alert_tracker.h"

#include <set>

namespace dravel {

std::vector<AlertMessage> AlertTracker::update(const std::vector<Condition>& holding, WallTime at) {
  std::vector<AlertMessage> out;
  std::set<std::string> seen;
  for (const Condition& c : holding) {
    seen.insert(c.id);
    auto [it, fresh] = active_.try_emplace(c.id, Active{c, at, false});
    Active& a = it->second;
    a.condition = c;
    auto sent = lastFiringSent_.find(c.id);
    const bool allowed = sent == lastFiringSent_.end() || at - sent->second >= repeat_;
    if (!allowed) continue;
    out.push_back(AlertMessage{false, a.announced, c, a.since, at});
    a.announced = true;
    lastFiringSent_[c.id] = at;
  }
  for (auto it = active_.begin(); it != active_.end();) {
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (it->second.announced) {
      out.push_back(AlertMessage{true, false, it->second.condition, it->second.since, at});
    }
    it = active_.erase(it);
  }
  // What was sent longer ago than `repeat` no longer holds anything back.
  for (auto it = lastFiringSent_.begin(); it != lastFiringSent_.end();) {
    const bool stale = active_.count(it->first) == 0 && at - it->second >= repeat_;
    it = stale ? lastFiringSent_.erase(it) : std::next(it);
  }
  return out;
}

std::size_t AlertTracker::firing(bool critical) const {
  std::size_t n = 0;
  for (const auto& [id, a] : active_) n += a.condition.critical == critical ? 1 : 0;
  return n;
}

std::string AlertTracker::criticalReason() const {
  std::string reason;
  for (const auto& [id, a] : active_) {
    if (!a.condition.critical) continue;
    if (!reason.empty()) reason += "; ";
    reason += a.condition.summary;
  }
  return reason;
}

}  // namespace dravel
