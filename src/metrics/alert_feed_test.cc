/*
 * Drives the process-wide feed through its public functions and reads back what it kept: how
 * streaks grow and end, how many quarantined paths stay, and what the ledger, critical and
 * listener slots hold. Nothing resets the feed between tests, so the streak test filters by its
 * own group and ends its streak, and the last test clears the slots it set.
 */
#include "metrics/alert_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dravel {
namespace {

// The feed is process-wide: each test uses groups no other test uses.
std::vector<RuleStreak> streaksOf(std::int32_t group) {
  std::vector<RuleStreak> out = failingRules();
  out.erase(
      std::remove_if(out.begin(), out.end(), [&](const RuleStreak& s) { return s.group != group; }),
      out.end());
  return out;
}

TEST(AlertFeedTest, AStreakGrowsWithFailuresAndEndsWithADelivery) {
  constexpr std::int32_t g = 9001;
  noteRuleTry(g, 1, false, true, "first error");
  // Kept to show below that a second failure does not move the start of the streak.
  const WallTime since = streaksOf(g).at(0).since;
  noteRuleTry(g, 1, false, false, "");  // skipped or waiting: no change
  noteRuleTry(g, 1, false, true, "");   // a failure without a report keeps the last one
  // Streaks are keyed by group and rule, so a delivery of rule 2 must leave the streak of rule 1
  // alone.
  noteRuleTry(g, 2, true, false, "");
  auto s = streaksOf(g);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].rule, 1);
  EXPECT_EQ(s[0].failures, 2);
  EXPECT_EQ(s[0].since, since);
  EXPECT_EQ(s[0].lastError, "first error");
  noteRuleTry(g, 1, true, false, "");
  EXPECT_TRUE(streaksOf(g).empty());
  noteRuleTry(g, 1, false, true, "again");
  EXPECT_EQ(streaksOf(g).at(0).failures, 1);
  noteRuleTry(g, 1, true, false, "");
}

TEST(AlertFeedTest, TheNewestHundredQuarantinedFilesAreKept) {
  // The paths run from file0 to file129; with 100 kept, the first 30 drop out and file30 is in
  // front.
  for (int i = 0; i < 130; ++i) noteQuarantined("/q/file" + std::to_string(i));
  const std::vector<std::string> kept = quarantinedFiles();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front(), "/q/file30");
  EXPECT_EQ(kept.back(), "/q/file129");
}

TEST(AlertFeedTest, LedgerWritesCriticalReasonAndArrivals) {
  noteLedgerWrite(false, "disk I/O error");
  EXPECT_EQ(ledgerWriteProblem(), "disk I/O error");
  noteLedgerWrite(true, "");
  EXPECT_EQ(ledgerWriteProblem(), "");
  setCriticalAlert("the ledger is unreachable");
  EXPECT_EQ(criticalAlert(), "the ledger is unreachable");
  setCriticalAlert("");

  // Static because the listener is a plain function pointer: only a lambda without captures
  // converts to one, and it can still use a static.
  static std::vector<std::string> heard;
  setArrivalListener([](std::int32_t group, std::string_view name) {
    heard.push_back(std::to_string(group) + ":" + std::string(name));
  });
  noteArrival(3, "a.csv");
  setArrivalListener(nullptr);
  noteArrival(3, "b.csv");
  EXPECT_EQ(heard, std::vector<std::string>{"3:a.csv"});
}

}  // namespace
}  // namespace dravel
