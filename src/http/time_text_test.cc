/*
 * Checks the text forms and the rounding with tables of inputs and expected results. The moment
 * tests set a time zone before each conversion, because the expected text depends on the local
 * zone. Times are built by utc() from epoch seconds plus nanoseconds, mostly around one sample
 * instant.
 */
#include "http/time_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "base/test_support.h"
#include "platform/local_time.h"

namespace dravel {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Runs a test in a fixed zone and puts the old one back afterwards.
class MomentTextTest : public ::testing::Test {
 protected:
  // Can be called repeatedly within a test; the zone in force before is restored when the fixture,
  // and with it zone_, is destroyed.
  void useZone(const char* zone) { zone_.use(zone); }

 private:
  testutil::ScopedTimeZone zone_;
};

// The nanoseconds are added even to negative seconds, so utc(-1, 500'000'000) lies half a second
// before the epoch.
WallTime utc(std::int64_t epochSeconds, std::int64_t nanos = 0) {
  return WallTime(nanoseconds(epochSeconds * 1'000'000'000 + nanos));
}

// 2019-09-27T11:05:09Z, which is 14:05:09 in Moscow.
constexpr std::int64_t kSample = 1569582309;

// The values sit on both sides of the minute and hour boundaries. 360000 s stays 100h because
// there is no day unit.
TEST(DurationTextTest, GoFormsOfWholeSeconds) {
  const struct {
    std::int64_t secs;
    const char* want;
  } cases[] = {
      {0, "0s"},      {42, "42s"},      {59, "59s"},          {60, "1m0s"},
      {300, "5m0s"},  {3599, "59m59s"}, {3600, "1h0m0s"},     {93787, "26h3m7s"},
      {-65, "-1m5s"}, {-1, "-1s"},      {360000, "100h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationText(seconds(c.secs)), c.want) << c.secs;
  }
}

// The Kolkata row has an offset that is not a whole number of hours, and New York a negative one.
// A monotonic reading of zero is still printed, unlike an absent one. The last row is 0.5 s before
// the epoch, which three hours further east reads 02:59:59.5.
TEST_F(MomentTextTest, InTheLocalZone) {
  if (!testutil::systemNamesZones())
    GTEST_SKIP() << "the table holds zone abbreviations and moments before 1970; this system's "
                    "calendar has neither";
  const struct {
    const char* zone;
    Moment m;
    const char* want;
  } cases[] = {
      {testutil::kMoscow, Moment{utc(kSample, 123456700), std::nullopt},
       "2019-09-27 14:05:09.1234567 +0300 MSK"},
      {testutil::kMoscow, Moment{utc(kSample), std::nullopt}, "2019-09-27 14:05:09 +0300 MSK"},
      {testutil::kMoscow, Moment{utc(kSample, 5), std::nullopt},
       "2019-09-27 14:05:09.000000005 +0300 MSK"},
      {testutil::kMoscow, Moment{utc(kSample, 100'000'000), nanoseconds(12'000'000'001)},
       "2019-09-27 14:05:09.1 +0300 MSK m=+12.000000001"},
      {testutil::kMoscow, Moment{utc(kSample), nanoseconds(0)},
       "2019-09-27 14:05:09 +0300 MSK m=+0.000000000"},
      {testutil::kUtc, Moment{utc(kSample), std::nullopt}, "2019-09-27 11:05:09 +0000 UTC"},
      {testutil::kNewYork, Moment{utc(kSample), std::nullopt}, "2019-09-27 07:05:09 -0400 EDT"},
      {testutil::kKolkata, Moment{utc(kSample), std::nullopt}, "2019-09-27 16:35:09 +0530 IST"},
      {testutil::kMoscow, Moment{}, "0001-01-01 00:00:00 +0000 UTC"},
      {testutil::kMoscow, Moment{utc(-1, 500'000'000), std::nullopt},
       "1970-01-01 02:59:59.5 +0300 MSK"},
  };
  for (const auto& c : cases) {
    useZone(c.zone);
    EXPECT_EQ(momentText(c.m), c.want) << c.zone;
  }
}

// Covers one nanosecond below the halfway point, the point itself, and times before the epoch.
// WallTime::min() must come back unchanged.
TEST(RoundToSecondTest, HalfwayRoundsUp) {
  const struct {
    WallTime in;
    WallTime want;
  } cases[] = {
      {utc(kSample), utc(kSample)},
      {utc(kSample, 499'999'999), utc(kSample)},
      {utc(kSample, 500'000'000), utc(kSample + 1)},
      {utc(kSample, 999'999'999), utc(kSample + 1)},
      {utc(-1, 500'000'000), utc(0)},   // -0.5s rounds up to 0
      {utc(-1, 400'000'000), utc(-1)},  // -0.6s rounds to -1
      {WallTime::min(), WallTime::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundToSecond(c.in), c.want) << c.in.time_since_epoch().count();
  }
}

}  // namespace
}  // namespace dravel
