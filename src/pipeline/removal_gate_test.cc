/*
 * Tests the removal gate at three levels: the choice of the rule to wait for, the standing read
 * from a plan alone, and the running list kept for one item. In the last test each call to waits()
 * also adds its rule to the list, so the order of the calls is part of what is tested.
 */
#include "pipeline/removal_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace dravel {
namespace {

// Kind is derived from the mode text because the gate reads Kind. The empty default for
// AfterFailed means wait.
CopyRule ruleOf(const char* mode, const char* afterFailed = "") {
  CopyRule r;
  r.Mode = mode;
  r.Kind = ruleModeOf(mode);
  r.AfterFailed = afterFailed;
  return r;
}

TEST(RemovalGateTest, ARuleThatRemovesTheSourceWaitsForTheFirstEarlierRuleNotSettled) {
  constexpr Standing kS = Standing::kSettled, kO = Standing::kOwed, kA = Standing::kActs;
  struct Case {
    const char* name;
    CopyRule rule;
    std::vector<EarlierRule> earlier;
    ConfigInt want;  // -1: none
  };
  // Besides a move with nothing unsettled before it, a null result comes from "proceed" or from a
  // mode that leaves the source in place.
  const std::vector<Case> cases = {
      {"a move with no earlier rule", ruleOf("move"), {}, -1},
      {"a move after rules that delivered or skipped", ruleOf("move"), {{1, kS}, {2, kS}}, -1},
      {"a move after an owed rule", ruleOf("move"), {{1, kO}}, 1},
      {"the first not settled is named", ruleOf("move"), {{1, kS}, {2, kA}, {3, kO}}, 2},
      {"one acting counts as not settled yet", ruleOf("move"), {{5, kA}}, 5},
      {"an explicit wait", ruleOf("move", "wait"), {{1, kO}}, 1},
      {"an unknown after_failed waits", ruleOf("move", "prceed"), {{1, kO}}, 1},
      {"proceed keeps the old order", ruleOf("move", "proceed"), {{1, kO}}, -1},
      {"a copy removes nothing", ruleOf("copy"), {{1, kO}}, -1},
      {"nor does an upload", ruleOf("SFTP"), {{1, kO}}, -1},
      {"nor a command", ruleOf("exec"), {{1, kO}}, -1},
  };
  for (const Case& c : cases) {
    const EarlierRule* got = removalWaitsFor(c.rule, c.earlier);
    // The result points into the case's own `earlier`, so its key tells which entry was chosen.
    EXPECT_EQ(got == nullptr ? -1 : got->key, c.want) << c.name;
  }
}

TEST(RemovalGateTest, ThePlanAloneSaysHowAnEarlierRuleStands) {
  EXPECT_EQ(standingOfPlan(RulePlan::kNotSelected), std::nullopt);
  EXPECT_EQ(standingOfPlan(RulePlan::kSkipDone), Standing::kSettled);
  EXPECT_EQ(standingOfPlan(RulePlan::kRetryLater), Standing::kOwed);
  EXPECT_EQ(standingOfPlan(RulePlan::kRetryNow), Standing::kActs);
  EXPECT_EQ(standingOfPlan(RulePlan::kHandle), Standing::kActs);
  EXPECT_EQ(standingOfPlan(RulePlan::kHandleAgain), Standing::kActs);
}

TEST(RemovalGateTest, AnItemsRulesStandOwedUntilTheyDeliverOrSkip) {
  const CopyRule copy = ruleOf("copy");
  const CopyRule move = ruleOf("move");
  // No settleLast() is called on this list, so rules 2 and 3 stay owed although they were let
  // through; rule 1 is settled by its plan.
  EarlierRules rules;
  EXPECT_FALSE(rules.waits(1, copy, RulePlan::kSkipDone, "/in/a"));
  EXPECT_FALSE(rules.waits(2, move, RulePlan::kHandle, "/in/a")) << "rule 1 already transferred";
  EXPECT_FALSE(rules.waits(3, copy, RulePlan::kHandle, "/in/a")) << "a copy never waits";
  EXPECT_TRUE(rules.waits(4, move, RulePlan::kHandle, "/in/a"))
      << "rules 2 and 3 not delivered yet";
  EarlierRules delivered;
  EXPECT_FALSE(delivered.waits(1, copy, RulePlan::kHandle, "/in/a"));
  // Settles rule 1 only. Rule 2, added next with a retry not yet due, is the first unsettled one
  // that rule 4 meets.
  delivered.settleLast();
  EXPECT_FALSE(delivered.waits(2, copy, RulePlan::kRetryLater, "/in/a"));
  EXPECT_FALSE(delivered.waits(3, move, RulePlan::kRetryLater, "/in/a"))
      << "a move that would not act now does not wait";
  EXPECT_TRUE(delivered.waits(4, move, RulePlan::kRetryNow, "/in/a")) << "rule 2 owes the file";
  // Rules 2, 3 and 4 are all owed by now, and "proceed" passes them.
  EXPECT_FALSE(delivered.waits(5, ruleOf("move", "proceed"), RulePlan::kHandle, "/in/a"));
}

}  // namespace
}  // namespace dravel
