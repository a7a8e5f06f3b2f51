/*
 * Keeps each path's command intents in a vector sorted by rule key, at most one per rule. Whatever
 * removes intents also drops the path once its vector is empty, so empty() and has() can answer
 * from the map alone.
 */
#include "ledger/intent_table.h"

#include <algorithm>

namespace dravel {

std::vector<CommandIntent> IntentTable::of(const std::string& path) const {
  if (empty()) return {};
  auto it = byPath_.find(path);
  return it == byPath_.end() ? std::vector<CommandIntent>{} : it->second;
}

void IntentTable::put(const std::string& path, CommandIntent intent) {
  std::vector<CommandIntent>& of = byPath_[path];
  // Finds the first intent whose rule is not below the new one: with rules 1 and 4 held, 3 goes in
  // before 4, while 4 replaces its own.
  auto at = std::lower_bound(of.begin(), of.end(), intent.rule,
                             [](const CommandIntent& i, std::int64_t k) { return i.rule < k; });
  if (at != of.end() && at->rule == intent.rule) {
    *at = std::move(intent);
  } else {
    of.insert(at, std::move(intent));
  }
}

bool IntentTable::end(const std::string& path, std::optional<std::int64_t> rule) {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return false;
  const bool ended =
      std::erase_if(it->second, [&](const CommandIntent& i) { return !rule || i.rule == *rule; });
  if (it->second.empty()) byPath_.erase(it);
  return ended;
}

bool IntentTable::endChanged(const std::string& path, const LedgerRecord* before,
                             const LedgerRecord& after) {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return false;
  const bool ended = std::erase_if(it->second, [&](const CommandIntent& i) {
                       if (i.held) return false;
                       const RuleState* was = before != nullptr ? before->rule(i.rule) : nullptr;
                       const RuleState* now = after.rule(i.rule);
                       // With a state missing on one side the rule gained or lost it, which counts
                       // as a change; missing on both does not.
                       if (was == nullptr || now == nullptr) return was != now;
                       return !(*was == *now);
                     }) != 0;
  if (it->second.empty()) byPath_.erase(it);
  return ended;
}

}  // namespace dravel
