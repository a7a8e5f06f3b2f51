/*
 * Tests the alerts settings in three steps: decoding YAML into the records, reading clock times
 * and weekdays, and the findings of checkAlerts. The last group decodes a small YAML text with its
 * source map and compares the findings as strings with their line numbers, so adding or removing a
 * line in a YAML text shifts the expected numbers.
 */
#include "config/alerts_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path_rules.h"
#include "base/test_support.h"
#include "config/config_file.h"
#include "config/expect_time.h"

namespace dravel {
namespace {

using Severity = ConfigFinding::Severity;

// Covers both kinds of receiver and an expect rule in one file, then the difference between no
// block and an empty one.
TEST(AlertsDecodeTest, TheWholeBlockAndAnExpectRule) {
  Config cfg;
  const Error err = decodeConfig(R"(
alerts:
  repeat_minutes: 15
  rule_failed: {after_failures: 5, after_minutes: 30, severity: critical}
  ledger_unreachable: {severity: warning}
  receivers:
    - name: ops
      webhook: https://hooks.example.org/x
      token_file: /etc/dravel/token
      ca_file: /etc/dravel/ca.pem
    - smtp: smtp://mail.example.org:587
      from: dravel@example.org
      to: ops@example.org
      login: dravel
      password_file: /etc/dravel/smtp
scangroups:
  - src_dirs: [in]
    expect:
      - {files: 2, masks: ['*.csv'], from: "06:00", until: "09:00", days: [mon, fri]}
)",
                                 &cfg);
  ASSERT_TRUE(err.ok()) << err.text();
  const AlertsConfig& a = cfg.Alerts;
  EXPECT_TRUE(a.Present);
  EXPECT_EQ(a.RepeatMinutes, 15);
  EXPECT_EQ(a.RuleFailed.AfterFailures, 5);
  EXPECT_EQ(a.RuleFailed.AfterMinutes, 30);
  EXPECT_EQ(a.RuleFailed.Severity, "critical");
  EXPECT_EQ(a.LedgerUnreachable.Severity, "warning");
  // quarantined is not in the YAML, so this is the default of the record.
  EXPECT_EQ(a.Quarantined.AfterFailures, 3);
  ASSERT_EQ(a.Receivers.size(), 2u);
  EXPECT_EQ(a.Receivers[0].Name, "ops");
  EXPECT_EQ(a.Receivers[0].TokenFile, "/etc/dravel/token");
  EXPECT_EQ(a.Receivers[0].CaFile, "/etc/dravel/ca.pem");
  EXPECT_EQ(a.Receivers[1].To, std::vector<std::string>{"ops@example.org"});
  EXPECT_EQ(a.Receivers[1].PasswordFile, "/etc/dravel/smtp");
  ASSERT_EQ(cfg.ScanGroups[0].Expect.size(), 1u);
  const ExpectRule& e = cfg.ScanGroups[0].Expect[0];
  EXPECT_EQ(e.Files, 2);
  EXPECT_EQ(e.Masks, std::vector<std::string>{"*.csv"});
  EXPECT_EQ(e.Days, (std::vector<std::string>{"mon", "fri"}));

  // A bare `alerts:` key counts as a block: it turns the watching of conditions on with all
  // defaults, which leaving the key out does not.
  Config none;
  ASSERT_TRUE(decodeConfig("rescaninterval: 1\n", &none).ok());
  EXPECT_FALSE(none.Alerts.Present);
  Config empty;
  ASSERT_TRUE(decodeConfig("alerts:\n", &empty).ok());
  EXPECT_TRUE(empty.Alerts.Present);
}

// A clock time is read as minutes since midnight: 6:30 is 6 * 60 + 30 = 390, and the last valid
// one is 23 * 60 + 59 = 1439. The hour may have one digit, the minute needs two.
TEST(ExpectTimeTest, ClockTimesAndDays) {
  EXPECT_EQ(parseClockTime("06:00"), 360);
  EXPECT_EQ(parseClockTime("6:30"), 390);
  EXPECT_EQ(parseClockTime("23:59"), 1439);
  for (const char* bad : {"24:00", "06:60", "0600", "06:0", ":00", "06:00:00", "ab:cd", ""}) {
    EXPECT_FALSE(parseClockTime(bad)) << bad;
  }
  // Days count from Sunday as 0 and ignore case, but need a form longer than two letters.
  EXPECT_EQ(parseWeekday("sun"), 0);
  EXPECT_EQ(parseWeekday("Mon"), 1);
  EXPECT_EQ(parseWeekday("FRIDAY"), 5);
  EXPECT_FALSE(parseWeekday("fr"));
}

// Gives the tests a scratch directory and a helper that turns YAML into findings as text.
class AlertsCheckTest : public ::testing::Test {
 protected:
  // The findings of checkAlerts alone, as "E|W|N line: text".
  std::vector<std::string> findings(const std::string& yaml, bool available = true) {
    Config cfg;
    ConfigSource source;
    const Error err = decodeConfig(yaml, &cfg, &source);
    // EXPECT and not ASSERT, because an ASSERT can only return from a function without a result.
    EXPECT_TRUE(err.ok()) << err.text();
    std::vector<std::string> out;
    // The fourth argument makes the check open the token, password and certificate files, so paths
    // in the YAML must exist or be expected as errors.
    checkAlerts(cfg, source, available, true, [&](Severity s, int line, std::string text) {
      const char* tag = s == Severity::kError ? "E" : s == Severity::kWarning ? "W" : "N";
      out.push_back(std::string(tag) + " " + std::to_string(line) + ": " + text);
    });
    return out;
  }

  testutil::ScratchDir dir_;
};

// Puts many mistakes into one file to show that a mistake does not stop the checks after it.
TEST_F(AlertsCheckTest, MistakesInTheBlockAreFound) {
  // This file exists and is readable, so the second receiver's token_file must bring no finding.
  const std::string token = joinPath(dir_.path(), "token");
  testutil::writeFile(token, "t\n");
  const auto got = findings(R"(alerts:
  repeat_minutes: 0
  rule_failed: {severity: loud}
  receivers:
    - name: a
      webhook: ftp://x.example.org/
    - name: a
      webhook: https://x.example.org/
      token_file: )" + token +
                            R"(
    - smtp: mail.example.org
      login: dravel
    - webhook: https://x.example.org/
      smtp: smtp://x.example.org
      ca_file: /nonexistent/ca.pem
scangroups:
  - src_dirs: [in]
    expect:
      - {files: 0, from: "6am", until: "09:00", days: [mon, someday]}
)");
  const std::vector<std::string> want = {
      "W 2: repeat_minutes is 0: taken as 1",
      "E 6: webhook must be an http:// or https:// URL",
      "E 7: alert receiver name \"a\" is given twice",
      "E 10: smtp must be an smtp:// (STARTTLS) or smtps:// URL of the mail server",
      "E 10: an email receiver needs from",
      "E 10: an email receiver needs to",
      "W 11: login is set without password_file: the password is empty",
      "E 12: an alert receiver needs exactly one of webhook and smtp",
      "E 3: severity \"loud\" is not warning or critical",
      "E 18: expect from \"6am\" is not a time of day as HH:MM",
      "E 18: expect day \"someday\" is not one of mon, tue, wed, thu, fri, sat, sun",
      "W 18: expect files is 0: the expectation is always met",
      "W 16: expect is set but there is no alerts block: nothing watches it",
  };
  // The last one does not apply here: the file has an alerts block.
  EXPECT_EQ(got, std::vector<std::string>(want.begin(), want.end() - 1));
}

// Passing false for available stands for a build that cannot send; the token file is still checked
// then.
TEST_F(AlertsCheckTest, UnreadableSecretsAndABuildThatCannotSend) {
  const auto got = findings(R"(alerts:
  receivers:
    - webhook: https://x.example.org/
      token_file: /nonexistent/token
)",
                            false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 4), "W 2:");  // where the block's mapping begins
  EXPECT_NE(got[0].find("not available in this build"), std::string::npos) << got[0];
  // Only the start is compared, as the rest holds the system's own error text.
  EXPECT_EQ(got[1].substr(0, 28), "E 4: token_file cannot be re") << got[1];
  // The group's rule is valid in itself, so the missing block is the only finding.
  EXPECT_EQ(findings("scangroups:\n  - expect: [{from: '06:00', until: '07:00'}]\n"),
            std::vector<std::string>{
                "W 2: expect is set but there is no alerts block: nothing watches it"});
}

}  // namespace
}  // namespace dravel
