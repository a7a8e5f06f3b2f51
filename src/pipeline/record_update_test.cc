/*
 * Exercises the merge of rule outcomes into a ledger record, and the question whether those
 * outcomes may have disturbed the source path. A table first checks which rule records survive
 * when content or group changes. One record is then carried through three passes, each starting
 * from the result of the one before, so the later expectations depend on the earlier outcomes.
 * Time is a fixed instant and the facts come from recordFacts.
 */
#include "pipeline/record_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

namespace dravel {
namespace {

using std::chrono::seconds;

// A fixed moment lets retry and delivery times be compared exactly.
const WallTime kNow{seconds(1'700'000'000)};
const RetryPolicy kPolicy{seconds(10), seconds(600)};

// A state with failures gets a retry time one second past, so it is already due. A target adds a
// delivery 100 seconds old, which can be told apart from one made at kNow.
RuleState ruleState(std::int64_t key, std::int32_t failures, const std::string& target = {}) {
  RuleState s;
  s.key = key;
  s.failures = failures;
  if (failures > 0) s.nextRetry = kNow - seconds(1);
  if (!target.empty()) {
    s.deliveredAt = kNow - seconds(100);
    s.target = target;
  }
  return s;
}

// The identity and takenAt set here are repeated in `same` below. An update that changes nothing
// can therefore compare equal to the whole record.
LedgerRecord recordOf(const std::string& hash, std::int32_t group, std::vector<RuleState> rules,
                      bool handled = true) {
  LedgerRecord r;
  r.hash = hash;
  r.handled = handled;
  r.group = group;
  r.identity = FileIdentity{1, 1, 10, 5, 5};
  r.takenAt = kNow - seconds(100);
  r.rules = std::move(rules);
  return r;
}

TEST(RecordUpdateTest, MergesTheRulesOutcomes) {
  // Differs from the recorded content in hash, identity and time, so the checks on those three
  // fields show that the result took them from the fingerprint passed in.
  const Fingerprint fp{"new", FileIdentity{1, 2, 20, 7, 7}, kNow - seconds(2)};
  const Fingerprint same{"old", FileIdentity{1, 1, 10, 5, 5}, kNow - seconds(100)};
  const RuleOutcome delivered{RuleOutcome::Kind::kDelivered, "/out/a", {}, {}};
  const RuleOutcome failed{RuleOutcome::Kind::kFailed, {}, {}, "Ошибка копирования файла /in/a"};
  const RuleOutcome deferred{RuleOutcome::Kind::kDeferred, {}, kNow + seconds(40), {}};
  // Rule 1 has a delivery and owes nothing; rule 2 has failed twice. Both belong to group 0.
  const LedgerRecord old = recordOf("old", 0, {ruleState(1, 0, "/out/x"), ruleState(2, 2)});

  struct Case {
    const char* name;
    std::optional<LedgerRecord> recorded;
    Fingerprint fp;
    std::int32_t group;
    bool processed;
    RuleOutcomes outcomes;
    // What must come out.
    std::int32_t wantGroup;
    bool wantHandled;
    std::vector<std::int64_t> wantKeys;
  };
  // The cases vary content, group and whether a rule acted. In the group 4 case the rule fails and
  // `processed` is false, yet the record stays handled because the same content was handled
  // before. With no outcomes, group 0 and its rules 1 and 2 remain.
  const std::vector<Case> cases = {
      {"first delivery", std::nullopt, fp, 0, true, {{1, delivered}}, 0, true, {1}},
      {"first failure leaves it unhandled",
       std::nullopt,
       fp,
       0,
       false,
       {{1, failed}},
       0,
       false,
       {1}},
      {"changed content starts afresh", old, fp, 0, true, {{3, delivered}}, 0, true, {3}},
      {"same content keeps its rule records",
       old,
       same,
       0,
       true,
       {{2, delivered}},
       0,
       true,
       {1, 2}},
      {"another group's records give way when a rule acts",
       old,
       same,
       4,
       false,
       {{5, failed}},
       4,
       true,
       {5}},
      {"another group's records stay when nothing acted", old, same, 4, false, {}, 0, true, {1, 2}},
  };
  for (const Case& c : cases) {
    // The facts must be taken from the same record, hash and group that go into the merge, as they
    // decide which old rule records are kept.
    const RecordFacts facts = recordFacts(c.recorded, c.fp.hash, c.group);
    const LedgerRecord rec =
        updatedRecord(c.recorded, facts, c.fp, c.group, c.processed, c.outcomes, kNow, kPolicy);
    EXPECT_EQ(rec.hash, c.fp.hash) << c.name;
    EXPECT_EQ(rec.identity, c.fp.identity) << c.name;
    EXPECT_EQ(rec.takenAt, c.fp.takenAt) << c.name;
    EXPECT_EQ(rec.group, c.wantGroup) << c.name;
    EXPECT_EQ(rec.handled, c.wantHandled) << c.name;
    std::vector<std::int64_t> keys;
    for (const RuleState& s : rec.rules) keys.push_back(s.key);
    // The vectors are compared in order, so this fixes the order of the rule records as well as
    // which ones are there.
    EXPECT_EQ(keys, c.wantKeys) << c.name;
  }

  // Each kind of outcome, over the record of the same content.
  const RecordFacts facts = recordFacts(old, "old", 0);
  // Rule 1 goes from delivered to failed, rule 2 from two failures to delivered, and rule 3 has no
  // earlier record.
  const LedgerRecord rec = updatedRecord(
      old, facts, same, 0, true, {{1, failed}, {2, delivered}, {3, deferred}}, kNow, kPolicy);
  // The lookup returns a pointer, so the test must stop here on null before the lines below
  // dereference it.
  ASSERT_NE(rec.rule(1), nullptr);
  EXPECT_EQ(rec.rule(1)->failures, 1);
  // The expected time is asked of the policy itself, so the test doesn't depend on how the wait is
  // computed.
  EXPECT_EQ(rec.rule(1)->nextRetry, kPolicy.nextRetry(kNow, 1));
  EXPECT_EQ(rec.rule(1)->target, "/out/x") << "a failure keeps the last delivery";
  ASSERT_NE(rec.rule(2), nullptr);
  EXPECT_EQ(rec.rule(2)->failures, 0);
  // A delivery clears the retry time together with the failure count; otherwise the rule would
  // still look owed.
  EXPECT_EQ(rec.rule(2)->nextRetry, WallTime{});
  EXPECT_EQ(rec.rule(2)->deliveredAt, kNow);
  EXPECT_EQ(rec.rule(2)->target, "/out/a");
  ASSERT_NE(rec.rule(3), nullptr);
  EXPECT_EQ(rec.rule(3)->failures, 1);
  // A deferral takes the outcome's own dueAgain, 40 seconds on, and not a time from the retry
  // policy.
  EXPECT_EQ(rec.rule(3)->nextRetry, kNow + seconds(40));

  // A second failure of an owed rule doubles its wait; a deferral keeps the
  // count it has.
  const LedgerRecord again = updatedRecord(rec, recordFacts(rec, "old", 0), same, 0, false,
                                           {{1, failed}, {3, deferred}}, kNow, kPolicy);
  EXPECT_EQ(again.rule(1)->failures, 2);
  EXPECT_EQ(again.rule(1)->nextRetry, kPolicy.nextRetry(kNow, 2));
  EXPECT_EQ(again.rule(3)->failures, 1);

  // Nothing acted on the same content: the record comes out as it was.
  EXPECT_EQ(updatedRecord(old, facts, same, 0, false, {}, kNow, kPolicy), old);

  // A failure keeps its report; a delivery forgets it. A move waiting for
  // an earlier rule is owed with no retry time of its own, and stays so.
  EXPECT_EQ(rec.rule(1)->lastError, "Ошибка копирования файла /in/a");
  const RuleOutcome waiting{RuleOutcome::Kind::kWaiting, {}, {}, {}};
  // Rule 3 has no outcome in this pass and rule 4 appears for the first time, with a wait.
  const LedgerRecord later = updatedRecord(again, recordFacts(again, "old", 0), same, 0, true,
                                           {{1, delivered}, {4, waiting}}, kNow, kPolicy);
  EXPECT_EQ(later.rule(1)->lastError, "");
  EXPECT_FALSE(later.rule(1)->owed());
  ASSERT_NE(later.rule(4), nullptr);
  EXPECT_TRUE(later.rule(4)->waiting());
  EXPECT_EQ(updatedRecord(later, recordFacts(later, "old", 0), same, 0, false, {{4, waiting}}, kNow,
                          kPolicy),
            later);
}

// Shows that the rule's mode decides, whether or not the rule succeeded.
TEST(RecordUpdateTest, OnlyMovesAndCommandsTouchThePath) {
  ScanGroup g;
  for (const auto& [key, mode] : std::vector<std::pair<ConfigInt, const char*>>{
           {1, "copy"}, {2, "move"}, {3, "SFTP"}, {4, "exec"}}) {
    g.Rules[key].Mode = mode;
    // Kind is set along with the text because the mode's traits are looked up by Kind.
    g.Rules[key].Kind = ruleModeOf(mode);
  }
  const RuleOutcome done{RuleOutcome::Kind::kDelivered, "x", {}, {}};
  struct Case {
    RuleOutcomes outcomes;
    bool want;
  };
  // The last case uses a default outcome, which is kFailed: a command that failed may still have
  // changed the path. A copy and an upload together leave it alone, while adding one move is
  // enough for true.
  const std::vector<Case> cases = {
      {{}, false},
      {{{1, done}, {3, done}}, false},
      {{{1, done}, {2, done}}, true},
      {{{4, RuleOutcome{}}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(touchesPath(g, cases[i].outcomes), cases[i].want) << i;
  }
}

}  // namespace
}  // namespace dravel
