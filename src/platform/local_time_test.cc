#include "platform/local_time.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

// Fields and offset together name the moment again, whatever the zone.
TEST(LocalTimeTest, FieldsAndOffsetGiveTheMomentBack) {
  const std::time_t moments[] = {0, 951782400 /* 2000-02-29 */, 1700000000, 4102444800 /* 2100 */};
  for (std::time_t t : moments) {
    LocalTime lt;
    ASSERT_TRUE(toLocalTime(t, &lt)) << t;
    std::tm fields = lt.fields;
    EXPECT_EQ(fromUtcFields(&fields) - lt.utcOffset, t) << t;
  }
}

TEST(LocalTimeTest, UtcFieldsAreNormalised) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 30;  // 2024-02-30 is 2024-03-01
  EXPECT_EQ(fromUtcFields(&tm), 1709251200);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 1);
}

}  // namespace
}  // namespace dravel
