#include "pipeline/removal_gate.h"

#include "logging/logger.h"

namespace dravel {

bool waitsForEarlierRules(const CopyRule& rule) {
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

void EarlierRules::add(ConfigInt key, RulePlan plan) {
  rules_.push_back(
      EarlierRule{key, plan == RulePlan::kSkipDone ? Standing::kSettled : Standing::kOwed});
}

void EarlierRules::settleLast() {
  if (!rules_.empty()) rules_.back().standing = Standing::kSettled;
}

std::optional<ConfigInt> EarlierRules::waitedFor(const CopyRule& rule,
                                                 const std::string& src) const {
  const EarlierRule* owed = removalWaitsFor(rule, rules_);
  if (owed == nullptr) return std::nullopt;
  log.debugw("Пропускаем файл - ждём доставки по правилу", "rule", owed->key, "src", src);
  return owed->key;
}

}  // namespace dravel
