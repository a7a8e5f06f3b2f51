/*
 * Checks how ledger records, a configuration and rule counters become the console's plain rows,
 * and how typed search text becomes a history query. Three builders make the input: `failing` and
 * `delivered` make one rule state, and `record` wraps such states in a ledger record under a path.
 * The rule rows test takes the output of `owedRows` as its input, so a change in how owed rows are
 * built can fail both tests.
 */
#include "http/console_model.h"

#include <gtest/gtest.h>

#include "base/path_style.h"

namespace dravel {
namespace {

WallTime at(std::int64_t s) { return WallTime(std::chrono::seconds(s)); }

// The retry time is set whatever the error. An empty error therefore makes the deferred case: due
// again, but with no failure of its own to report.
RuleState failing(std::int64_t key, std::int32_t failures, std::string error) {
  RuleState s;
  s.key = key;
  s.failures = failures;
  s.nextRetry = at(5000);
  s.lastError = std::move(error);
  return s;
}

RuleState delivered(std::int64_t key) {
  RuleState s;
  s.key = key;
  s.deliveredAt = at(100);
  s.target = "/out/a";
  return s;
}

Ledger::Attention record(std::string path, std::int64_t takenAt, std::vector<RuleState> rules,
                         std::int32_t group = 0) {
  LedgerRecord r;
  r.takenAt = at(takenAt);
  r.group = group;
  r.rules = std::move(rules);
  return {std::move(path), std::move(r)};
}

TEST(ConsoleModelTest, RuleStatesByWhatTheRecordSays) {
  RuleState waiting;
  waiting.key = 2;
  waiting.failures = 1;  // owed with no retry time of its own
  RuleState cleared;
  // With no delivery, failure or retry time set, the state is expected to read as redelivery.
  cleared.key = 3;
  const struct {
    RuleState state;
    const char* name;
  } cases[] = {{delivered(1), "delivered"},
               {failing(1, 2, "e"), "failing"},
               {failing(1, 1, ""), "deferred"},
               {waiting, "waiting"},
               {cleared, "redelivery"}};
  for (const auto& c : cases) EXPECT_EQ(ruleStateRow(c.state).state, c.name);
}

TEST(ConsoleModelTest, OwedRowsOldestFirstOnePerOwedRule) {
  LedgerRecord quarantined;
  quarantined.takenAt = at(50);
  quarantined.quarantinedFrom = "/in/bad.txt";
  quarantined.rules = {failing(1, 5, "disk full")};
  const std::vector<Ledger::Attention> records = {
      record("/in/new.txt", 300, {failing(1, 1, "no route"), delivered(2)}),
      record("/in/old.txt", 100, {failing(1, 3, "denied"), failing(2, 1, "denied too")}, 1),
      {"/q/bad.txt", quarantined},
  };
  const std::vector<OwedRow> rows = owedRows(records);
  // One row for the quarantined file, two for old.txt and one for new.txt, whose delivered rule
  // adds none: 1 + 2 + 1 = 4.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].path, "/q/bad.txt");
  EXPECT_EQ(rows[0].state, "quarantined");
  EXPECT_EQ(rows[0].quarantinedFrom, "/in/bad.txt");
  // The row stands for the whole file, so it carries its rule's error but -1 in place of the
  // rule's key.
  EXPECT_EQ(rows[0].error, "disk full");
  EXPECT_EQ(rows[0].rule, -1);
  EXPECT_EQ(rows[1].path, "/in/old.txt");
  EXPECT_EQ(rows[1].rule, 1);
  EXPECT_EQ(rows[1].group, 1);
  EXPECT_EQ(rows[2].rule, 2);
  EXPECT_EQ(rows[3].path, "/in/new.txt");
  EXPECT_EQ(rows[3].error, "no route");
  EXPECT_EQ(rows[3].fileId, historyFileId("/in/new.txt"));
}

TEST(ConsoleModelTest, RuleRowsCountOwedAndHideSecrets) {
  Config cfg;
  ScanGroup g;
  g.SrcDirs = {"/in"};
  CopyRule copy;
  copy.Mode = "copy";
  copy.Kind = RuleMode::kCopy;
  copy.DstDir = "/out";
  CopyRule up;
  up.Mode = "sftp";
  up.Kind = RuleMode::kSftp;
  up.SFTP.Login = "bob";
  up.SFTP.Password = "s3cret";
  up.SFTP.IPServer = "10.0.0.5";
  up.SFTP.Folder = "drop";
  g.Rules = {{1, copy}, {2, up}};
  cfg.ScanGroups = {g};
  const std::vector<OwedRow> owed = owedRows({
      record("/in/a", 200, {failing(2, 1, "x")}),
      record("/in/b", 100, {failing(2, 4, "y")}),
  });
  RuleSeriesSet series;
  series.get(0, 1, "copy").files.add(3);
  // The day counted here must equal the one given to `ruleRows` below, or handledToday would not
  // be 1.
  series.get(0, 1, "copy").handledToday.add(20270103);
  series.get(0, 2, "sftp").failures.add(5);
  const std::vector<RuleRow> rows = ruleRows(cfg, owed, series, 20270103);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].destination, "/out");
  EXPECT_EQ(rows[0].handledSinceStart, 3u);
  EXPECT_EQ(rows[0].handledToday, 1u);
  EXPECT_EQ(rows[0].failing, 0u);
  // No port is configured, so 22 is shown; the login appears and the password does not.
  EXPECT_EQ(rows[1].destination, "sftp://bob@10.0.0.5:22/drop");
  EXPECT_EQ(rows[1].failuresSinceStart, 5u);
  EXPECT_EQ(rows[1].failing, 2u);
  // The earlier of the two takenAt times, 200 and 100.
  EXPECT_EQ(rows[1].oldestOwed, at(100));
}

TEST(ConsoleModelTest, SearchTextBecomesAGlob) {
  const struct {
    const char* text;
    const char* path;
    bool glob;
  } cases[] = {
      {"", "", false},
      {"invoice", "*invoice*", true},
      {"*.txt", "*.txt", true},
      {"/in/*.txt", "/in/*.txt", true},
      {"in/inv?ice.txt",
       kNativePathStyle == PathStyle::kWindows ? "*\\in/inv?ice.txt" : "*/in/inv?ice.txt", true},
  };
  // A plain word is wrapped in stars, while a relative pattern with a folder gets a star and a
  // separator in front.
  for (const auto& c : cases) {
    FileSearch s;
    s.text = c.text;
    const HistoryQuery q = historyQueryOf(s);
    EXPECT_EQ(q.path, c.path) << c.text;
    EXPECT_EQ(q.glob, c.glob) << c.text;
  }
}

}  // namespace
}  // namespace dravel
