#include "alerts/conditions.h"

#include <gtest/gtest.h>

#include "config/config_file.h"

namespace dravel {
namespace {

using std::chrono::minutes;

const WallTime t0 = WallTime(std::chrono::hours(24 * 365 * 57));

Config decoded(const std::string& yaml) {
  Config cfg;
  const Error err = decodeConfig(yaml, &cfg);
  EXPECT_TRUE(err.ok()) << err.text();
  return cfg;
}

constexpr const char* kConfig = R"(
alerts:
  rule_failed: {after_failures: 3, after_minutes: 30}
  backed_off: {severity: critical}
scangroups:
  - enabled: true
    src_dirs: [in]
    rules:
      10: {masks: ['*'], mode: copy, dst_dir: out}
  - enabled: false
    src_dirs: [off]
    rules:
      1: {masks: ['*'], mode: copy, dst_dir: out}
)";

std::vector<std::string> ids(const std::vector<Condition>& cs) {
  std::vector<std::string> out;
  for (const Condition& c : cs) out.push_back(c.id);
  return out;
}

TEST(ConditionsTest, ARuleFailsByCountOrByTimeOnlyWhileItExists) {
  const Config cfg = decoded(kConfig);
  struct Case {
    const char* what;
    RuleStreak streak;
    bool holds;
  };
  const Case cases[] = {
      {"two failures, just now", {0, 10, 2, t0, ""}, false},
      {"three failures", {0, 10, 3, t0, ""}, true},
      {"one failure half an hour ago", {0, 10, 1, t0 - minutes(30), ""}, true},
      {"a rule the group does not have", {0, 11, 5, t0, ""}, false},
      {"a group that is not scanned", {1, 1, 5, t0, ""}, false},
      {"a group that is gone", {7, 1, 5, t0, ""}, false},
  };
  for (const Case& c : cases) {
    AlertSnapshot s;
    s.failingRules = {c.streak};
    EXPECT_EQ(judgeConditions(cfg, s, t0).size(), c.holds ? 1u : 0u) << c.what;
  }
  AlertSnapshot s;
  s.failingRules = {RuleStreak{0, 10, 4, t0, "copy failed: disk full"}};
  const auto got = judgeConditions(cfg, s, t0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "rule:0:10");
  EXPECT_FALSE(got[0].critical);
  EXPECT_EQ(got[0].summary.substr(0, 54), "rule 10 (copy) of group 0 (in) has failed 4 times in a");
  EXPECT_EQ(got[0].detail, "last error: copy failed: disk full");
}

TEST(ConditionsTest, QuarantineBackoffAndLedgerWithTheirSeverities) {
  const Config cfg = decoded(kConfig);
  AlertSnapshot s;
  s.quarantined = {"/q/a.csv", "/q/b.csv"};
  s.backedOff = {BackedOffTarget{"directory /out", 3, t0 + minutes(1)}};
  s.ledgerProblem = "disk I/O error";
  const auto got = judgeConditions(cfg, s, t0);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"backoff:directory /out", "ledger", "quarantine"}));
  EXPECT_TRUE(got[0].critical);  // configured
  EXPECT_TRUE(got[1].critical);  // the ledger's default
  EXPECT_FALSE(got[2].critical);
  EXPECT_EQ(got[1].summary, "the ledger is unreachable: disk I/O error");
  EXPECT_EQ(got[2].summary, "2 files lie in quarantine");
  EXPECT_EQ(got[2].detail, "/q/a.csv\n/q/b.csv");
}

TEST(ConditionsTest, ExpectJudgesOnlyWindowsThatOpenedWhileWatched) {
  const Config cfg = decoded(R"(
alerts: {}
scangroups:
  - enabled: true
    src_dirs: [partner]
    expect:
      - {files: 2, masks: ['*.csv'], from: "00:00", until: "00:01"}
)");
  std::size_t arrived = 0;
  AlertSnapshot s;
  s.arrivedSince = [&](std::int32_t, std::size_t, WallTime) { return arrived; };
  // Some day's 00:01 has passed for certain a day and a minute from now.
  const WallTime now = t0 + std::chrono::hours(25);
  s.watchingSince = t0;
  EXPECT_EQ(ids(judgeConditions(cfg, s, now)), std::vector<std::string>{"expect:0:0"});
  arrived = 2;
  EXPECT_TRUE(judgeConditions(cfg, s, now).empty());
  arrived = 1;
  s.watchingSince = now;
  EXPECT_TRUE(judgeConditions(cfg, s, now).empty());
}

}  // namespace
}  // namespace dravel
