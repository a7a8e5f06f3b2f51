/*
 * Checks when a file is due for quarantine, what the reason text says, and what setAside does to
 * real files and a memory ledger. groupWith and failedTimes build a group and a record that share
 * rule keys 1 and 2, so the record's states match the group's rules. Only the last test touches
 * the disk.
 */
#include "pipeline/quarantine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "process/time_pattern.h"

namespace dravel {
namespace {

using std::chrono::seconds;

// A fixed moment makes the date directory and the text repeatable. It must differ from WallTime{},
// because quarantineReason takes an epoch deliveredAt as not delivered.
const WallTime kNow{seconds(1'700'000'000)};

// One copy rule and one exec rule, so both forms of rule text are used: "copy to /out" and "exec
// false".
ScanGroup groupWith(std::string dir, ConfigInt after) {
  ScanGroup g;
  g.QuarantineDir = std::move(dir);
  g.QuarantineAfter = after;
  g.Rules[1].Mode = "copy";
  g.Rules[1].Kind = RuleMode::kCopy;
  g.Rules[1].DstDir = "/out";
  g.Rules[2].Mode = "exec";
  g.Rules[2].Kind = RuleMode::kExec;
  g.Rules[2].Exec = "false";
  return g;
}

// With copyFailures 0 the copy rule counts as delivered and gets a target instead of an error.
LedgerRecord failedTimes(std::int32_t copyFailures, std::int32_t execFailures) {
  LedgerRecord r;
  r.hash = "0123456789abcdef0123456789abcdef";
  RuleState& copy = r.ruleFor(1);
  if (copyFailures > 0) {
    copy.failures = copyFailures;
    copy.lastError = "Ошибка копирования файла /in/a.txt no space";
  } else {
    copy.deliveredAt = kNow;
    copy.target = "/out/a.txt";
  }
  RuleState& exec = r.ruleFor(2);
  exec.failures = execFailures;
  exec.lastError = "Ошибка выполнения команды /in/a.txt false exit status 1";
  return r;
}

TEST(QuarantineTest, AFileIsDueWhenARuleThatFailedNowReachedTheCount) {
  const RuleOutcome failed{RuleOutcome::Kind::kFailed, {}, {}, {}};
  const RuleOutcome deferred{RuleOutcome::Kind::kDeferred, {}, kNow, {}};
  const RuleOutcome waiting{RuleOutcome::Kind::kWaiting, {}, {}, {}};
  struct Case {
    const char* name;
    ScanGroup group;
    RuleOutcomes outcomes;
    LedgerRecord rec;
    bool want;
  };
  // Where rule 1 failed now, rule 2 holds the 3 failures but is absent from the outcomes, and rule
  // 1 has only 1 of 3, so the file is not due. The deferred and waiting rows use a limit of 1 that
  // the count already meets, so only the outcome's kind can make them false.
  const std::vector<Case> cases = {
      {"reached", groupWith("/q", 3), {{2, failed}}, failedTimes(0, 3), true},
      {"beyond (the count was lowered)",
       groupWith("/q", 3),
       {{2, failed}},
       failedTimes(0, 5),
       true},
      {"not yet", groupWith("/q", 3), {{2, failed}}, failedTimes(0, 2), false},
      {"the rule that reached it did not fail now",
       groupWith("/q", 3),
       {{1, failed}},
       failedTimes(1, 3),
       false},
      {"a deferral is no failure", groupWith("/q", 1), {{2, deferred}}, failedTimes(0, 1), false},
      {"nor is waiting", groupWith("/q", 1), {{2, waiting}}, failedTimes(0, 1), false},
      {"no quarantine_after", groupWith("/q", 0), {{2, failed}}, failedTimes(0, 9), false},
      {"no quarantine_dir", groupWith("", 3), {{2, failed}}, failedTimes(0, 9), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarantineDue(c.group, c.outcomes, c.rec), c.want) << c.name;
  }
}

TEST(QuarantineTest, TheReasonNamesEveryRulesLastError) {
  const std::string text =
      quarantineReason("/in/a.txt", groupWith("/q", 3), failedTimes(2, 3), kNow);
  EXPECT_EQ(text,
            "source: /in/a.txt\n"
            "set aside: " +
                formatTimePattern("%Y-%m-%d %H:%M:%S", kNow) +
                "\n"
                "fingerprint: 0123456789abcdef0123456789abcdef\n"
                "rule 1 (copy to /out): failed 2 times; last error: Ошибка копирования файла "
                "/in/a.txt no space\n"
                "rule 2 (exec false): failed 3 times; last error: Ошибка выполнения команды "
                "/in/a.txt false exit status 1\n");
  // Zero copy failures sends rule 1 through the delivered branch, which the full text above does
  // not reach.
  EXPECT_NE(quarantineReason("/in/a.txt", groupWith("/q", 3), failedTimes(0, 3), kNow)
                .find("rule 1 (copy to /out): delivered to /out/a.txt\n"),
            std::string::npos);
}

TEST(QuarantineTest, SetAsideMovesTheFileWithItsReasonAndRecord) {
  testutil::ScratchDir dir{"dravel-quarantine"};
  const std::string src = (std::filesystem::path(dir.path()) / "in" / "a.txt").string();
  std::filesystem::create_directories(std::filesystem::path(dir.path()) / "in");
  std::unique_ptr<Ledger> ledger = newMemoryLedger();
  const ScanGroup g = groupWith((std::filesystem::path(dir.path()) / "q").string(), 3);
  const std::string day =
      (std::filesystem::path(dir.path()) / "q" / formatTimePattern("%Y-%m-%d", kNow)).string();
  // Set aside twice under one name: the second keeps the first.
  for (const std::string& name : {std::string("a.txt"), std::string("a.txt.1")}) {
    SCOPED_TRACE(name);
    testutil::writeFile(src, "payload " + name);
    // The old record has to be there first, or the later lookup of src would come back empty
    // whether or not setAside erased it.
    ledger->store(src, failedTimes(0, 3));
    // In the second round a.txt and its reason already lie in the day's directory, so the name
    // search moves on to a.txt.1.
    ASSERT_TRUE(setAside(src, g, failedTimes(0, 3), kNow, *ledger));
    const std::string dst = (std::filesystem::path(day) / name).string();
    EXPECT_FALSE(std::filesystem::exists(src));
    EXPECT_EQ(testutil::readFile(dst), "payload " + name);
    EXPECT_EQ(testutil::readFile(dst + ".reason"),
              quarantineReason(src, g, failedTimes(0, 3), kNow));
    EXPECT_FALSE(ledger->lookup(src)) << "put back, the file is new";
    const auto moved = ledger->lookup(dst);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->quarantinedFrom, src);
    EXPECT_EQ(moved->rule(2)->failures, 3);
  }
  // A file that went meanwhile is not set aside; its record is left.
  ledger->store(src, failedTimes(0, 3));
  // The last round moved src away, so the move fails after the reason is written, and setAside
  // returns before it erases any record.
  EXPECT_FALSE(setAside(src, g, failedTimes(0, 3), kNow, *ledger));
  EXPECT_TRUE(ledger->lookup(src));
}

}  // namespace
}  // namespace dravel
