/*
 * Runs a table of texts through parseSince with the time zone set to UTC and a fixed now, so the
 * spans and local dates have one right answer on whatever machine runs them.
 */
#include "cli/since_time.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "platform/local_time.h"

namespace dravel {
namespace {

TEST(SinceTime, ReadsDatesTimesAndSpans) {
  testutil::ScopedTimeZone utc(testutil::kUtc);
  const WallTime now = WallTime(std::chrono::seconds(1800000000));
  struct Case {
    const char* text;
    std::int64_t seconds;  // since the epoch; -1: refused
  };
  // 1798934400 is midnight UTC on 2027-01-03. An offset is subtracted: 09:30+02:00 is 07:30 UTC,
  // and 09:30-01:30 is 11:00. A date too far ahead for WallTime is expected as its maximum, not
  // refused.
  const Case cases[] = {
      {"2h", 1800000000 - 7200},
      {"3d", 1800000000 - 3 * 86400},
      {"30m", 1800000000 - 1800},
      {"1w", 1800000000 - 604800},
      {"0s", 1800000000},
      {"2027-01-03", 1798934400},
      {"2027-01-03T09:30", 1798934400 + 9 * 3600 + 1800},
      {"2027-01-03T09:30:15Z", 1798934400 + 9 * 3600 + 1800 + 15},
      {"2027-01-03T09:30:00+02:00", 1798934400 + 7 * 3600 + 1800},
      {"2027-01-03T09:30:00-01:30", 1798934400 + 11 * 3600},
      {"2999-01-01",
       std::chrono::duration_cast<std::chrono::seconds>(WallTime::max().time_since_epoch())
           .count()},
      {"yesterday", -1},
      {"2h30m", -1},
      {"-2h", -1},
      {"2027-13-01", -1},
      {"2027-01-03T9:30", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    WallTime got{};
    const Error e = parseSince(c.text, now, &got);
    // A refused text has no time to compare, so got is not looked at.
    if (c.seconds < 0) {
      EXPECT_FALSE(e.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.text();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got.time_since_epoch()).count(),
              c.seconds)
        << c.text;
  }
}

}  // namespace
}  // namespace dravel
