/*
 * Checks, record by record, when a staged copy counts as done for group 3. The rule states are
 * built from one another, so each differs from a delivered one just in the fields that matter.
 */
#include "pipeline/remote_after.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

RuleState delivered(std::int64_t key) {
  RuleState r;
  r.key = key;
  r.deliveredAt = WallTime{} + std::chrono::seconds(100);
  r.target = "/out/a";
  return r;
}

TEST(StagedCopyDone, OnlyWhenNoRuleIsOwed) {
  RuleState failed = delivered(2);
  failed.deliveredAt = WallTime{};
  failed.failures = 1;
  failed.nextRetry = WallTime{} + std::chrono::seconds(200);
  // A failure count without a retry time is what marks a rule as waiting for an earlier one.
  RuleState waiting = failed;
  waiting.nextRetry = WallTime{};
  // Only the key is set: no delivery, no failures, which reads as cleared.
  RuleState cleared;
  cleared.key = 2;

  struct Case {
    const char* what;
    std::optional<LedgerRecord> record;
    bool done;
  };
  // The defaults, handled and group 3, match the group asked for below, so a case spells out only
  // what should make it fail.
  auto rec = [](std::vector<RuleState> rules, bool handled = true, std::int32_t group = 3) {
    LedgerRecord r;
    r.handled = handled;
    r.group = group;
    r.rules = std::move(rules);
    return std::optional<LedgerRecord>(r);
  };
  const Case cases[] = {
      {"no record yet", std::nullopt, false},
      {"every rule delivered", rec({delivered(1), delivered(2)}), true},
      {"handled, skipped by every rule", rec({}), true},
      {"second rule failed", rec({delivered(1), failed}), false},
      {"second rule waits", rec({delivered(1), waiting}), false},
      {"second rule cleared for a redelivery", rec({delivered(1), cleared}), false},
      {"not handled", rec({}, false), false},
      {"another group's record", rec({delivered(1)}, true, 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(stagedCopyDone(c.record, 3), c.done) << c.what;
}

}  // namespace
}  // namespace dravel
