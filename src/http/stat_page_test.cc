/*
 * Checks how makeStatPageData orders directories, rounds uptime and passes the date and error
 * history through, using fixed times built from milliseconds.
 */
#include "http/stat_page.h"

#include <gtest/gtest.h>

#include <string>

#include "logging/error_history.h"

namespace dravel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

WallTime at(std::int64_t ms) { return WallTime(milliseconds(ms)); }

dirStat entry(std::string dir, std::int64_t count) {
  dirStat d;
  d.Dir = std::move(dir);
  d.Stat.Count = count;
  return d;
}

TEST(StatPageDataTest, DirectoriesInByteOrderUpperCaseFirst) {
  // In byte order "IN" comes before "In" and "in" because upper-case letters have the lower codes.
  // Ä comes after z because its first UTF-8 byte, 0xC3, is above 0x7A.
  std::vector<dirStat> dirs = {entry("/data/in/b", 1), entry("/data/In/a", 2),
                               entry("/data/in/a", 3), entry("/data/IN/a", 4),
                               entry("/data/in/Ä", 5), entry("/data/in/z", 6)};
  const statPageData page = makeStatPageData("2019-09-27", dirs, {}, at(0), at(0));
  std::vector<std::string> order;
  for (const dirStat& d : page.DirStatInfoList) order.push_back(d.Dir);
  EXPECT_EQ(order, (std::vector<std::string>{"/data/IN/a", "/data/In/a", "/data/in/a", "/data/in/b",
                                             "/data/in/z", "/data/in/Ä"}));
  EXPECT_EQ(page.DirStatInfoList[0].Stat.Count, 4);  // counters travel with their directory
  EXPECT_EQ(page.StatDate, "2019-09-27");
  // Version and VersionDate come from the build's own constants, so these literals must change
  // together with them.
  EXPECT_EQ(page.Version, "Build 49 by Zorvek");
  EXPECT_EQ(page.VersionDate, "2019-09-27");
}

TEST(StatPageDataTest, EmptyDayGivesNoDirectories) {
  const statPageData page = makeStatPageData("2019-09-28", {}, {}, at(5000), at(0));
  EXPECT_TRUE(page.DirStatInfoList.empty());
  EXPECT_TRUE(page.ErrorHistory.empty());
  EXPECT_EQ(page.StatDate, "2019-09-28");
}

// Halves round up: 2500 ms counts as 3 s, and with a start of 1400 ms, rounded to 1 s, the result
// is 2. The table lists the start first, while makeStatPageData takes now before start.
TEST(StatPageDataTest, UptimeIsTheDifferenceOfRoundedTimes) {
  const struct {
    std::int64_t startMs, nowMs, want;
  } cases[] = {
      {0, 0, 0},
      {1000, 1400, 0},       // same rounded second as the start
      {1400, 2500, 2},       // 1s and 3s after rounding: 1.1s elapsed shows 2
      {1500, 2400, 0},       // 2s and 2s: 0.9s elapsed shows 0
      {0, 93787000, 93787},  // 26h3m7s
      {5000, 4000, -1},      // the clock was set back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeStatPageData("d", {}, {}, at(c.nowMs), at(c.startMs)).Uptime, seconds(c.want))
        << c.startMs << " " << c.nowMs;
  }
}

// With room for ten, errors 1 and 2 are dropped, so index 0 holds error 3. Add receives only the
// text, so a time that is not zero must have been set by the store.
TEST(StatPageDataTest, ErrorHistoryAfterTwelveErrorsHoldsTheLastTen) {
  errorHistoryStore history(10);
  for (int i = 1; i <= 12; ++i) history.Add("ошибка " + std::to_string(i) + "\n");
  const statPageData page = makeStatPageData("d", {}, history.Get(), at(0), at(0));
  ASSERT_EQ(page.ErrorHistory.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(page.ErrorHistory[i].Msg, "ошибка " + std::to_string(i + 3) + "\n");
    EXPECT_FALSE(page.ErrorHistory[i].Time.isZero());
  }
}

}  // namespace
}  // namespace dravel
