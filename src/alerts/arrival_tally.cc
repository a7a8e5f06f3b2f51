#include "alerts/arrival_tally.h"

#include <algorithm>

#include "config/mask.h"

namespace dravel {
namespace {

// A flood of files must not grow the tally without bound; an expectation
// asks for a handful.
constexpr std::size_t kMaxKept = 100000;

bool matches(const ExpectRule& rule, std::string_view name) {
  if (rule.Masks.empty()) return true;
  return std::any_of(rule.Masks.begin(), rule.Masks.end(), [&](const std::string& m) {
    return matchMask(m, name) == MaskResult::kMatch;
  });
}

}  // namespace

void ArrivalTally::adopt(std::shared_ptr<const Config> cfg) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
  counting_.store(std::any_of(cfg_->ScanGroups.begin(), cfg_->ScanGroups.end(),
                              [](const ScanGroup& g) { return !g.Expect.empty(); }),
                  std::memory_order_relaxed);
  for (auto it = times_.begin(); it != times_.end();) {
    const auto [g, i] = it->first;
    const bool kept = g >= 0 && static_cast<std::size_t>(g) < cfg_->ScanGroups.size() &&
                      i < cfg_->ScanGroups[static_cast<std::size_t>(g)].Expect.size();
    it = kept ? std::next(it) : times_.erase(it);
  }
}

void ArrivalTally::arrived(std::int32_t group, std::string_view name, WallTime at) {
  std::lock_guard lock(mu_);
  if (!cfg_ || group < 0 || static_cast<std::size_t>(group) >= cfg_->ScanGroups.size()) return;
  const auto& rules = cfg_->ScanGroups[static_cast<std::size_t>(group)].Expect;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!matches(rules[i], name)) continue;
    std::deque<WallTime>& t = times_[{group, i}];
    t.push_back(at);
    if (t.size() > kMaxKept) t.pop_front();
  }
}

std::size_t ArrivalTally::countSince(std::int32_t group, std::size_t index, WallTime since) const {
  std::lock_guard lock(mu_);
  auto it = times_.find({group, index});
  if (it == times_.end()) return 0;
  // Arrivals are stamped in order but for threads racing by a moment.
  return static_cast<std::size_t>(
      std::count_if(it->second.begin(), it->second.end(), [&](WallTime t) { return t >= since; }));
}

void ArrivalTally::forget(WallTime before) {
  std::lock_guard lock(mu_);
  for (auto& [key, t] : times_) {
    while (!t.empty() && t.front() < before) t.pop_front();
  }
}

}  // namespace dravel
