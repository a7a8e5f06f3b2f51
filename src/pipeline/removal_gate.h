// The removal gate: a rule that removes the source (a move) acts only once
// every earlier rule of its group that selects the file has delivered it,
// or skipped it (its ifexists policy, or as already transferred). Otherwise
// the file would leave before a destination got it, and that destination
// would be dropped for good. While an earlier rule is owed the removing
// rule waits; `after_failed: proceed` on it keeps the old order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "pipeline/rule_plan.h"

namespace dravel {

// Where an earlier selecting rule stands with the file.
enum class Standing {
  kSettled,  // delivered, skipped by its ifexists policy, or already transferred
  kActs,     // it acts in this pass, its outcome not known yet (explain only)
  kOwed,     // failed, deferred, not due yet, or held by another instance
};

struct EarlierRule {
  ConfigInt key = 0;
  Standing standing = Standing::kOwed;
};

// True when `rule`'s mode removes the source and it waits for earlier rules.
bool waitsForEarlierRules(const CopyRule& rule);

// The earlier rule `rule` waits for (the first one not settled, within
// `earlier`), or null. Pure.
const EarlierRule* removalWaitsFor(const CopyRule& rule, std::span<const EarlierRule> earlier);

// How an earlier rule stands from its plan alone, before a pass acts on it
// (what `dravel explain` sees); none for a rule that does not select it.
std::optional<Standing> standingOfPlan(RulePlan plan);

// One item's earlier rules as its rule loop meets them.
class EarlierRules {
 public:
  // The next selecting rule, `key`, whose plan is `plan`: true when it
  // would act but must wait for an earlier rule (logged at debug level for
  // `src`, with the rule waited for). From now on it counts among the
  // earlier rules: settled when it skips the file as done, otherwise owed
  // until settleLast().
  bool waits(ConfigInt key, const CopyRule& rule, RulePlan plan, const std::string& src);
  void settleLast();  // the rule added last delivered or skipped the file

 private:
  std::vector<EarlierRule> rules_;
};

}  // namespace dravel
