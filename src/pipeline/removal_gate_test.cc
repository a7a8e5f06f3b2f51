#include "pipeline/removal_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace dravel {
namespace {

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
  const CopyRule move = ruleOf("move");
  EarlierRules rules;
  EXPECT_EQ(rules.waitedFor(move, "/in/a"), std::nullopt);
  rules.add(1, RulePlan::kSkipDone);
  EXPECT_EQ(rules.waitedFor(move, "/in/a"), std::nullopt) << "already transferred";
  rules.add(2, RulePlan::kHandle);
  EXPECT_EQ(rules.waitedFor(move, "/in/a"), 2) << "not delivered yet";
  rules.settleLast();
  EXPECT_EQ(rules.waitedFor(move, "/in/a"), std::nullopt) << "delivered";
  rules.add(3, RulePlan::kRetryLater);
  EXPECT_EQ(rules.waitedFor(move, "/in/a"), 3);
  EXPECT_EQ(rules.waitedFor(ruleOf("move", "proceed"), "/in/a"), std::nullopt);
}

}  // namespace
}  // namespace dravel
