/*
 * Checks the shifted year and month, and that the fields not passed in stay zero.
 */
#include "base/calendar_fields.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(CalendarFields, HoldTheDateAsTheCLibraryCountsIt) {
  const std::tm tm = calendarFields(2026, 3, 29, 2, 30, 59);
  EXPECT_EQ(tm.tm_year, 126);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_hour, 2);
  EXPECT_EQ(tm.tm_min, 30);
  EXPECT_EQ(tm.tm_sec, 59);
  EXPECT_EQ(tm.tm_isdst, 0);
  EXPECT_EQ(tm.tm_wday, 0);
  // Zero because it is not computed; 29 March 2026 is really day 87, counted from 0.
  EXPECT_EQ(tm.tm_yday, 0);
}

}  // namespace
}  // namespace dravel
