#include "process/time_pattern.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/test_support.h"
#include "platform/local_time.h"

namespace dravel {
namespace {

// Sets the process's zone for one test and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  void useZone(const char* zone) { zone_.use(zone); }

 private:
  testutil::ScopedTimeZone zone_;
};

using testutil::utc;

struct Case {
  const char* zone;
  WallTime moment;
  const char* pattern;
  const char* want;
};

TEST_F(ZoneTest, DirectiveTable) {
  if (!testutil::systemNamesZones())
    GTEST_SKIP() << "the table holds zone abbreviations and moments before 1970; this system's "
                    "calendar has neither";
  // Friday 27 September 2019, 14:05:09.123456789 in Moscow (11:05:09 UTC).
  const WallTime fri = utc(2019, 9, 27, 11, 5, 9, 123456789);
  const char* msk = testutil::kMoscow;
  const char* ny = testutil::kNewYork;
  const char* utcZone = testutil::kUtc;
  const Case cases[] = {
      {msk, fri, "%a", "Fri"},
      {msk, fri, "%A", "Friday"},
      {msk, fri, "%b", "Sep"},
      {msk, fri, "%B", "September"},
      {msk, fri, "%c", "Fri, 27 Sep 2019 14:05:09 MSK"},
      {msk, fri, "%d", "27"},
      {msk, fri, "%H", "14"},
      {msk, fri, "%I", "2"},
      {msk, fri, "%j", "270"},
      {msk, fri, "%m", "09"},
      {msk, fri, "%M", "05"},
      {msk, fri, "%p", "PM"},
      {msk, fri, "%S", "09"},
      {msk, fri, "%U", "39"},
      {msk, fri, "%W", "39"},
      {msk, fri, "%w", "5"},
      {msk, fri, "%x", "09/27/19"},
      {msk, fri, "%X", "14:05:09"},
      {msk, fri, "%y", "19"},
      {msk, fri, "%Y", "2019"},
      {msk, fri, "%Z", "MSK"},
      {msk, fri, "%%", "%"},
      {msk, fri, "%1n", "1"},
      {msk, fri, "%3n", "123"},
      {msk, fri, "%9n", "123456789"},
      {msk, fri, "out/%Y%m%d/x", "out/20190927/x"},
      {msk, fri, "%x/", "09/27/19/"},
      // Not directives: copied unchanged.
      {msk, fri, "%%Y", "%Y"},
      {msk, fri, "%Q", "%Q"},
      {msk, fri, "%e %0n %n %10n", "%e %0n %n %10n"},
      {msk, fri, "end%", "end%"},
      {msk, fri, "%%%", "%%"},
      {msk, fri, "%", "%"},
      {msk, fri, "", ""},
      {msk, fri, "%3nx%", "123x%"},
      {msk, fri, "файл-%Y", "файл-2019"},
      // 12-hour clock without a leading zero.
      {msk, utc(2019, 9, 27, 6, 0, 0), "%I %p", "9 AM"},
      {msk, utc(2019, 9, 26, 21, 0, 0), "%I %p %H", "12 AM 00"},
      {msk, utc(2019, 9, 27, 9, 0, 0), "%I %p", "12 PM"},
      // Nanoseconds keep their leading zeros.
      {utcZone, utc(2019, 9, 27, 0, 0, 0, 4500), "%6n|%9n", "000004|000004500"},
      // Before 1970 the nanoseconds still count up within the second.
      {utcZone, utc(1969, 12, 31, 23, 59, 59, 250000000), "%Y %S %3n", "1969 59 250"},
      // The zero moment of the program's time values.
      {utcZone, WallTime::min(), "%Y-%m-%d %H:%M:%S.%9n", "1677-09-21 00:12:43.145224192"},
      // Day of the year counts whole days from 00:00 UTC on 1 January of
      // the local year: east of UTC the first local hours are day one...
      {msk, utc(2019, 12, 31, 22, 0, 0), "%Y-%j", "2020-001"},
      // ...west of UTC the evening already has the next day's number.
      {ny, utc(2019, 9, 28, 1, 0, 0), "%d %j", "27 271"},
      {ny, utc(2020, 1, 1, 1, 0, 0), "%Y %j %Z", "2019 366 EST"},
      {utcZone, utc(2019, 12, 31, 23, 59, 59), "%j", "365"},
      {utcZone, utc(2020, 12, 31, 12, 0, 0), "%j", "366"},
      // Weeks: instants 23:00 UTC on 1 January + 7k days strictly before.
      {utcZone, utc(2020, 1, 1, 0, 0, 0), "%U %W", "00 00"},
      {utcZone, utc(2020, 1, 1, 23, 0, 0), "%U", "00"},
      {utcZone, utc(2020, 1, 1, 23, 0, 1), "%U", "01"},
      {utcZone, utc(2020, 1, 8, 23, 0, 0), "%U", "01"},
      {utcZone, utc(2020, 1, 8, 23, 0, 1), "%W", "02"},
      {msk, utc(2019, 12, 31, 22, 0, 0), "%U", "00"},
      {ny, utc(2020, 1, 1, 1, 0, 0), "%U", "53"},
  };
  for (const Case& c : cases) {
    useZone(c.zone);
    EXPECT_EQ(formatTimePattern(c.pattern, c.moment), c.want) << c.zone << " pattern " << c.pattern;
  }
}

}  // namespace
}  // namespace dravel
