/*
 * Checks lastClosedWindow against fixed moments in a fixed time zone. Rules are written in local
 * clock time while the moments given and expected are in UTC, so each case also exercises the
 * conversion. One table covers a weekday rule and a rule that crosses midnight; a separate test
 * covers times that cannot be parsed.
 */
#include "alerts/expect_window.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/test_support.h"
#include "platform/local_time.h"

namespace dravel {
namespace {

using namespace std::chrono;

WallTime utc(int y, unsigned m, unsigned d, int hh, int mm) {
  return WallTime(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(hh) +
                  minutes(mm));
}

// Each test runs in Moscow's zone; the zone before is put back after it.
class ExpectWindowTest : public ::testing::Test {
 protected:
  testutil::ScopedTimeZone zone_{testutil::kMoscow};
};

// Moscow is UTC+3 all year, so 06:00 local is 03:00 UTC. 2027-01-04 is a
// Monday.
TEST_F(ExpectWindowTest, TheLatestWindowClosedByNow) {
  ExpectRule weekdays;
  weekdays.From = "06:00";
  weekdays.Until = "09:00";
  // The full "Friday" beside the short names is deliberate: were it not recognised, the cases
  // expecting Friday's window would get Thursday's.
  weekdays.Days = {"mon", "tue", "wed", "thu", "Friday"};
  ExpectRule overnight;
  overnight.From = "22:00";
  overnight.Until = "02:00";
  struct Case {
    const char* what;
    const ExpectRule* rule;
    WallTime now;
    std::optional<ExpectWindow> want;
  };
  // 06:00 UTC is 09:00 local, exactly the close, which already counts as closed. A minute earlier
  // the search goes back past Sunday and Saturday to Friday, January 1. For the overnight rule,
  // 22:00 UTC is 01:00 local, an hour before that window closes.
  const Case cases[] = {
      {"Monday just after the close", &weekdays, utc(2027, 1, 4, 6, 0),
       ExpectWindow{utc(2027, 1, 4, 3, 0), utc(2027, 1, 4, 6, 0)}},
      {"Monday inside the window: Friday's", &weekdays, utc(2027, 1, 4, 5, 59),
       ExpectWindow{utc(2027, 1, 1, 3, 0), utc(2027, 1, 1, 6, 0)}},
      {"Sunday: still Friday's", &weekdays, utc(2027, 1, 3, 12, 0),
       ExpectWindow{utc(2027, 1, 1, 3, 0), utc(2027, 1, 1, 6, 0)}},
      {"past midnight, before the close", &overnight, utc(2027, 1, 4, 22, 0),
       ExpectWindow{utc(2027, 1, 3, 19, 0), utc(2027, 1, 3, 23, 0)}},
      {"after the overnight close", &overnight, utc(2027, 1, 4, 23, 30),
       ExpectWindow{utc(2027, 1, 4, 19, 0), utc(2027, 1, 4, 23, 0)}},
  };
  for (const Case& c : cases) {
    const auto got = lastClosedWindow(*c.rule, c.now);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->open, c.want->open) << c.what;
    EXPECT_EQ(got->close, c.want->close) << c.what;
  }
}

// One bad time is enough: Until parses here, From does not.
TEST_F(ExpectWindowTest, NoWindowForTimesThatDoNotParse) {
  ExpectRule r;
  r.From = "6 o'clock";
  r.Until = "09:00";
  EXPECT_FALSE(lastClosedWindow(r, utc(2027, 1, 4, 12, 0)));
}

}  // namespace
}  // namespace dravel
