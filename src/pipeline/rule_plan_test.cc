/*
 * Checks the decisions taken for one file under one rule: whether the rule acts, whether a
 * recorded file can be passed over, what each mode asks, when the fingerprint waits or is taken
 * alongside the copy, and when a transfer tries the target name first. One test loops over
 * combinations; the others run a table of rows. The time is passed in as a value and no test
 * creates a file. The checks are EXPECT, so a failing row prints its name or inputs and the loop
 * goes on.
 */
#include "pipeline/rule_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace dravel {
namespace {

using std::chrono::seconds;

// Stands in as the current time for planRule, so due, exactly due and not due are plain offsets
// from it: one second before, zero and 30 seconds after.
const WallTime kNow{seconds(1'700'000'000)};

// Leaves deliveredAt and target at their defaults; the failure count and retry time are what make
// the state owed.
RuleState owedState(std::int32_t failures, WallTime nextRetry) {
  RuleState s;
  s.key = 1;
  s.failures = failures;
  s.nextRetry = nextRetry;
  return s;
}

RuleState deliveredState() {
  RuleState s;
  s.key = 1;
  s.deliveredAt = kNow - seconds(60);
  s.target = "/out/a";
  return s;
}

TEST(RulePlanTest, PlansOneRuleFromItsRecord) {
  const RuleState due = owedState(2, kNow - seconds(1));
  const RuleState notDue = owedState(3, kNow + seconds(30));
  const RuleState atNow = owedState(1, kNow);
  const RuleState cleared{};  // neither delivered nor failed
  const RuleState delivered = deliveredState();
  const RecordFacts none{};
  // The braces fill sameContent, handled and ownGroup in that order. All three are bool, so
  // reordering the fields of RecordFacts would still compile and quietly change what these rows
  // test.
  const RecordFacts handledOwn{true, true, true};
  const RecordFacts handledOther{true, true, false};
  const RecordFacts unhandledOwn{true, false, true};
  struct Case {
    const char* name;
    bool selected;
    RecordFacts facts;
    const RuleState* state;
    RulePlan want;
  };
  // The retry bound is inclusive: a nextRetry equal to kNow gives kRetryNow, 30 seconds later
  // gives kRetryLater. A null state and an empty one differ: under handledOwn, null means done
  // (kSkipDone), while the cleared state asks for the work again (kHandleAgain). With handledOther
  // the state is ignored, so the same notDue and cleared both end in kSkipDone.
  const std::vector<Case> cases = {
      {"not selected wins over all", false, handledOwn, &due, RulePlan::kNotSelected},
      {"no record of this content", true, none, nullptr, RulePlan::kHandle},
      {"another content, an owed state is not this one's", true, none, &notDue, RulePlan::kHandle},
      {"handled, the rule delivered it", true, handledOwn, &delivered, RulePlan::kSkipDone},
      {"handled, no state for the rule", true, handledOwn, nullptr, RulePlan::kSkipDone},
      {"owed and due", true, handledOwn, &due, RulePlan::kRetryNow},
      {"owed, due at this very moment", true, handledOwn, &atNow, RulePlan::kRetryNow},
      {"owed and not due", true, handledOwn, &notDue, RulePlan::kRetryLater},
      {"cleared by a redelivery", true, handledOwn, &cleared, RulePlan::kHandleAgain},
      {"another group's rule records do not count", true, handledOther, &notDue,
       RulePlan::kSkipDone},
      {"another group's, cleared does not count", true, handledOther, &cleared,
       RulePlan::kSkipDone},
      {"owed though unhandled", true, unhandledOwn, &notDue, RulePlan::kRetryLater},
      {"unhandled content", true, unhandledOwn, nullptr, RulePlan::kHandle},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planRule(c.selected, c.facts, c.state, kNow), c.want) << c.name;
  }
  // The plans that do work now, against those that leave the file alone; a retry that is not yet
  // due counts with the latter.
  EXPECT_TRUE(acts(RulePlan::kHandle));
  EXPECT_TRUE(acts(RulePlan::kHandleAgain));
  EXPECT_TRUE(acts(RulePlan::kRetryNow));
  EXPECT_FALSE(acts(RulePlan::kRetryLater));
  EXPECT_FALSE(acts(RulePlan::kSkipDone));
  EXPECT_FALSE(acts(RulePlan::kNotSelected));
}

TEST(RulePlanTest, RecordFactsCompareTheContent) {
  LedgerRecord rec;
  rec.hash = "aa";
  rec.handled = true;
  rec.group = 2;
  LedgerRecord unread = rec;
  // An empty recorded hash equals an empty looked-up hash as a string, yet the last row wants no
  // match. Otherwise a record that was never read would pass as handled content.
  unread.hash.clear();
  struct Case {
    const char* name;
    std::optional<LedgerRecord> rec;
    std::string hash;
    std::int32_t group;
    bool same, handled, own;
  };
  // The handled flag and the group count only once the content matches: the "bb" row has a handled
  // record of group 2 and still wants all three facts false.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, "aa", 2, false, false, false},
      {"same content, own group", rec, "aa", 2, true, true, true},
      {"same content, another group", rec, "aa", 3, true, true, false},
      {"changed content", rec, "bb", 2, false, false, false},
      {"a record never read matches nothing", unread, "", 2, false, false, false},
  };
  for (const Case& c : cases) {
    const RecordFacts f = recordFacts(c.rec, c.hash, c.group);
    EXPECT_EQ(f.sameContent, c.same) << c.name;
    EXPECT_EQ(f.handled, c.handled) << c.name;
    EXPECT_EQ(f.ownGroup, c.own) << c.name;
  }
}

// The scan's summary is the rules' decision for every rule at once: the
// same answers as the ledger's own test, over every combination.
TEST(RulePlanTest, OwnsNothingSummarisesThePlans) {
  FileIdentity id{1, 2, 3, 1'000'000'000, 1'000'000'000};
  // Differs from id in size alone, which is enough for a fingerprint of id not to stand for it.
  FileIdentity other = id;
  other.size = 4;
  const WallTime late{seconds(5)};   // taken well after the change
  const WallTime early{seconds(1)};  // taken within a second of it
  // Guards against both sides of the comparison below being false throughout. The six two-valued
  // loops give 64 combinations; hashed, handled, &id and late must all hold, which leaves four of
  // owesAny and group. Owing in group 0, the caller's own, drops out, so three remain.
  int owning = 0;
  for (bool hashed : {false, true})
    for (bool handled : {false, true})
      for (bool owesAny : {false, true})
        for (std::int32_t group : {0, 1})
          for (const FileIdentity* listed : {&id, &other})
            for (WallTime takenAt : {late, early}) {
              RecordHead h;
              h.hashed = hashed;
              h.handled = handled;
              h.owesAny = owesAny;
              h.group = group;
              h.identity = id;
              h.takenAt = takenAt;
              const bool got = ownsNothing(h, *listed, 0);
              // The fingerprint stands only for the file it was taken of,
              // and only once that file had settled when it was taken.
              const bool fits = listed == &id && takenAt == late;
              EXPECT_EQ(got, hashed && handled && fits && (group != 0 || !owesAny))
                  << hashed << handled << owesAny << group << (listed == &id) << (takenAt == late);
              owning += got ? 1 : 0;
            }
  // Handled, fitting, and either another group's or owing nothing.
  EXPECT_EQ(owning, 3);
}

TEST(RulePlanTest, ModesAskTheirOwnOfTheFile) {
  struct Case {
    RuleMode mode;
    bool defer, keep, open, first, exists, dir, ends, touches;
  };
  // Columns follow the field order of Case, all bool, so a swapped pair compiles. Among these
  // modes only a move ends the loop, and only a move or an upload may defer the fingerprint.
  const std::vector<Case> cases = {
      {RuleMode::kCopy, false, true, true, true, true, true, false, false},
      {RuleMode::kMove, true, false, false, false, true, true, true, true},
      {RuleMode::kSftp, true, false, true, false, true, false, false, false},
      {RuleMode::kExec, false, false, false, true, false, false, false, true},
      {RuleMode::kUnknown, false, false, false, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    const ModeTraits t = traitsOf(c.mode);
    const int m = static_cast<int>(c.mode);
    EXPECT_EQ(t.mayDeferFingerprint, c.defer) << m;
    EXPECT_EQ(t.keepsContent, c.keep) << m;
    EXPECT_EQ(t.needsOpenSource, c.open) << m;
    EXPECT_EQ(t.fingerprintFirst, c.first) << m;
    EXPECT_EQ(t.checksExisting, c.exists) << m;
    EXPECT_EQ(t.directoryDestination, c.dir) << m;
    EXPECT_EQ(t.endsLoop, c.ends) << m;
    EXPECT_EQ(t.touchesPath, c.touches) << m;
  }
}

TEST(RulePlanTest, DefersTheFingerprintOnlyWithNothingToCompare) {
  struct Case {
    RuleMode mode;
    bool recorded, byContent, want;
  };
  // A recorded file is never deferred here, as there is a fingerprint to compare with. Comparing
  // by content stops an upload from deferring but not a move; copy and exec do not defer even with
  // neither.
  const std::vector<Case> cases = {
      {RuleMode::kMove, false, false, true},  {RuleMode::kMove, false, true, true},
      {RuleMode::kMove, true, false, false},  {RuleMode::kSftp, false, false, true},
      {RuleMode::kSftp, false, true, false},  {RuleMode::kSftp, true, false, false},
      {RuleMode::kCopy, false, false, false}, {RuleMode::kExec, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defersFingerprint(c.mode, c.recorded, c.byContent), c.want)
        << static_cast<int>(c.mode) << c.recorded << c.byContent;
  }
}

TEST(RulePlanTest, ALargeUnverifiedCopyTakesTheFingerprintAlongside) {
  struct Case {
    const char* mode;
    bool verify;
    std::int64_t size;
    bool recorded, byContent;
    bool alongside, defers;
  };
  // One byte over the limit: the limit itself, in the second row, is still fingerprinted the
  // ordinary way.
  constexpr std::int64_t kLarge = kAlongsideFingerprintSize + 1;
  // Being recorded or compared by content does not change the alongside answer, which is asked
  // without them, but it does stop the deferral. Verification turns off both for a copy. A large
  // move defers without anything being taken alongside.
  const std::vector<Case> cases = {
      {"copy", false, kLarge, false, false, true, true},
      {"copy", false, kAlongsideFingerprintSize, false, false, false, false},
      {"copy", true, kLarge, false, false, false, false},
      {"copy", false, kLarge, true, false, true, false},
      {"copy", false, kLarge, false, true, true, false},
      {"move", false, kLarge, false, false, false, true},
      {"SFTP", false, kLarge, false, true, false, false},
      {"exec", false, kLarge, false, false, false, false},
  };
  for (const Case& c : cases) {
    CopyRule rule;
    rule.Mode = c.mode;
    // Mode and Kind are set together so that they agree, whichever of the two a decision reads.
    rule.Kind = ruleModeOf(c.mode);
    rule.Verify = c.verify;
    const std::string m = std::string(c.mode) + " verify " + std::to_string(c.verify) + " size " +
                          std::to_string(c.size) + " recorded " + std::to_string(c.recorded) +
                          " by content " + std::to_string(c.byContent);
    EXPECT_EQ(fingerprintsAlongside(rule, c.size), c.alongside) << m;
    EXPECT_EQ(defersFingerprint(rule, c.size, c.recorded, c.byContent), c.defers) << m;
  }
}

TEST(RulePlanTest, TriesTheNameFirstOnlyForReplacingTransfers) {
  struct Case {
    const char* mode;
    const char* ifexists;
    std::int64_t size;
    bool lookFirst, want;
  };
  // The size limit binds copies only, and inclusively: kNameFirstCopySize passes and one byte more
  // does not, while a move of 1 << 30 bytes still passes. A rule that must look first, or that
  // skips existing files, never tries the name first.
  const std::vector<Case> cases = {
      {"move", "replace", 1 << 30, false, true},
      {"move", "replace", 10, true, false},
      {"move", "skip", 10, false, false},
      {"copy", "replace", kNameFirstCopySize, false, true},
      {"copy", "replace", kNameFirstCopySize + 1, false, false},
      {"copy", "replace", 10, true, false},
      {"SFTP", "replace", 10, false, false},
      {"exec", "replace", 10, false, false},
  };
  for (const Case& c : cases) {
    CopyRule rule;
    rule.Mode = c.mode;
    rule.Kind = ruleModeOf(c.mode);
    rule.IfExists = c.ifexists;
    EXPECT_EQ(triesNameFirst(rule, c.size, c.lookFirst), c.want)
        << c.mode << " " << c.ifexists << " " << c.size << " " << c.lookFirst;
  }
}

}  // namespace
}  // namespace dravel
