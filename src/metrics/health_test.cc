/*
 * Runs judgeHealth over a table of inputs and checks the verdict and a part of the reason. The
 * inputs are plain values and no clock is read, so the time limits can be tested exactly at their
 * edges.
 */
#include "metrics/health.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HealthTest, Table) {
  struct Case {
    const char* what;
    // Filled by position in the table: time since the last pass, its length, the interval in
    // seconds, whether the save succeeded, then the ledger, alert and source texts. A new field in
    // the middle of HealthInputs would shift them.
    HealthInputs in;
    bool ok;
    const char* reasonPart;
  };
  // At interval 10 the limit is 30 s: exactly 30 passes because the comparison is strict, and 31
  // fails. A last pass of 15 s raises the limit to 45 s. Interval 0 counts as 1, so 2.5 s fits
  // into 3 s and 4 s does not.
  const Case cases[] = {
      {"fresh pass", {seconds(1), milliseconds(10), 10, true, "", "", ""}, true, "ok"},
      {"just within three intervals", {seconds(30), seconds(0), 10, true, "", "", ""}, true, "ok"},
      {"past three intervals",
       {seconds(31), seconds(0), 10, true, "", "", ""},
       false,
       "no pass ended"},
      {"a long pass widens the window",
       {seconds(40), seconds(15), 10, true, "", "", ""},
       true,
       "ok"},
      {"interval 0 counts as 1 s",
       {milliseconds(2500), seconds(0), 0, true, "", "", ""},
       true,
       "ok"},
      {"interval 0, stalled",
       {seconds(4), seconds(0), 0, true, "", "", ""},
       false,
       "no pass ended"},
      {"failed statistics save",
       {seconds(1), seconds(0), 10, false, "", "", ""},
       false,
       "statistics"},
      {"huge interval does not overflow",
       {seconds(3600), seconds(0), INT64_MAX, true, "", "", ""},
       true,
       "ok"},
      {"damaged ledger",
       {seconds(1), seconds(0), 10, true, "/var/lib/dravel/dravel.db", "", ""},
       false,
       "ledger /var/lib/dravel/dravel.db is damaged"},
      {"critical alert firing",
       {seconds(1), seconds(0), 10, true, "", "ledger unreachable: connection refused", ""},
       false,
       "alert: ledger unreachable: connection refused"},
      {"unreachable source directory",
       {seconds(1), seconds(0), 10, true, "", "",
        "source directory /srv/in cannot be listed or created: mkdir /srv/in: Permission denied"},
       false,
       "source directory /srv/in cannot be listed or created: mkdir /srv/in: Permission denied"},
  };
  for (const Case& c : cases) {
    const Health h = judgeHealth(c.in);
    EXPECT_EQ(h.ok, c.ok) << c.what;
    EXPECT_NE(h.reason.find(c.reasonPart), std::string::npos) << c.what << ": " << h.reason;
  }
}

}  // namespace
}  // namespace dravel
