/*
 * Holds back a rule that removes the source while an earlier rule still owes the file. The item's
 * rules must pass through waits() in order, with settleLast() called after a success and before
 * the next rule.
 */
#include "pipeline/removal_gate.h"

#include "logging/logger.h"

namespace dravel {

bool waitsForEarlierRules(const CopyRule& rule) {
  // Any value but "proceed" waits, so a misspelt setting keeps the source.
  return traitsOf(rule.Kind).removesSource && rule.AfterFailed != "proceed";
}

const EarlierRule* removalWaitsFor(const CopyRule& rule, std::span<const EarlierRule> earlier) {
  if (!waitsForEarlierRules(rule)) return nullptr;
  for (const EarlierRule& e : earlier) {
    if (e.standing != Standing::kSettled) return &e;
  }
  return nullptr;
}

std::optional<Standing> standingOfPlan(RulePlan plan) {
  switch (plan) {
    case RulePlan::kNotSelected:
      return std::nullopt;
    case RulePlan::kSkipDone:
      return Standing::kSettled;
    case RulePlan::kRetryLater:
      return Standing::kOwed;
    case RulePlan::kHandle:
    case RulePlan::kHandleAgain:
    case RulePlan::kRetryNow:
      break;
  }
  return Standing::kActs;
}

bool EarlierRules::waits(ConfigInt key, const CopyRule& rule, RulePlan plan,
                         const std::string& src) {
  // Looked up before this rule is added, or it would wait for itself.
  const EarlierRule* owed = acts(plan) ? removalWaitsFor(rule, rules_) : nullptr;
  if (owed != nullptr) {
    log.debugw("Пропускаем файл - ждём доставки по правилу", "rule", owed->key, "src", src);
  }
  // A plan of kNotSelected would count as owed here, so only selecting rules may be passed.
  rules_.push_back(
      EarlierRule{key, plan == RulePlan::kSkipDone ? Standing::kSettled : Standing::kOwed});
  return owed != nullptr;
}

void EarlierRules::settleLast() {
  if (!rules_.empty()) rules_.back().standing = Standing::kSettled;
}

}  // namespace dravel
