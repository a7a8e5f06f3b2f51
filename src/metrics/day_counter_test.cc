#include "metrics/day_counter.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(DayCounterTest, CountsWithinADayAndStartsAgainTheNext) {
  DayCounter c;
  EXPECT_EQ(c.on(20270103), 0u);
  c.add(20270103);
  c.add(20270103);
  EXPECT_EQ(c.on(20270103), 2u);
  c.add(20270104);
  EXPECT_EQ(c.on(20270104), 1u);
  EXPECT_EQ(c.on(20270103), 0u);
  // The clock set back counts nothing against the day held.
  c.add(20270103);
  EXPECT_EQ(c.on(20270104), 1u);
}

TEST(DayCounterTest, LocalDayNumberIsTheCalendarDate) {
  const WallTime t = WallTime(std::chrono::seconds(1'800'000'000));  // 2027-01-15 UTC
  const std::uint32_t day = localDayNumber(t);
  // Whatever the zone, the date is within a day of the UTC one.
  EXPECT_GE(day, 20270114u);
  EXPECT_LE(day, 20270116u);
}

}  // namespace
}  // namespace dravel
