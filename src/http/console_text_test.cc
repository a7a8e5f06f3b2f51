/*
 * Checks the console's value formatting and its inverse parsing against fixed tables of input and
 * expected output. The time cases set the time zone through a scoped object before converting,
 * because console times depend on the local zone. They are built around one moment, 1,800,000,000
 * seconds after the epoch, which is 2027-01-15 08:00:00 UTC.
 */
#include "http/console_text.h"

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace dravel {
namespace {

TEST(ConsoleTextTest, ShownTextKeepsUtf8AndWritesOtherBytesAsEscapes) {
  // The 0xFF literal is split from the b after it, since a hex escape takes every hex digit that
  // follows and would swallow the b.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"отчёт.csv", "отчёт.csv"},
      {"a\xff"
       "b",
       "a\\xFFb"},
      {"\xc3", "\\xC3"},                    // a sequence cut short
      {"\xc0\xaf", "\\xC0\\xAF"},           // overlong '/'
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate
      {"tab\there", "tab\\x09here"},
      {"back\\slash", "back\\\\slash"},
      {"<q\"'>&", "<q\"'>&"},  // markup is the template's to escape
  };
  for (const auto& c : cases) EXPECT_EQ(shownText(c.in), c.out) << c.in;
}

TEST(ConsoleTextTest, UrlComponentEncodesAllButUnreserved) {
  EXPECT_EQ(urlComponent("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(urlComponent("*.txt & x=1/2?#"), "%2A.txt%20%26%20x%3D1%2F2%3F%23");
  EXPECT_EQ(urlComponent("\xff\""), "%FF%22");
}

TEST(ConsoleTextTest, TimesForPeopleAndPrograms) {
  testutil::ScopedTimeZone utc(testutil::kUtc);
  const WallTime t = WallTime(std::chrono::seconds(1'800'000'000));
  EXPECT_EQ(consoleTime(t), "2027-01-15 08:00:00");
  EXPECT_EQ(rfc3339(t), "2027-01-15T08:00:00Z");
  EXPECT_EQ(consoleTime(WallTime{}), "");
  EXPECT_EQ(rfc3339(WallTime::min()), "");
}

TEST(ConsoleTextTest, TypedTimesAreReadInTheLocalZone) {
  // The sign in a POSIX zone string counts westward, so this zone is three hours ahead of UTC:
  // 11:00 typed here is 08:00 UTC, and local midnight is 21:00 UTC of the day before.
  testutil::ScopedTimeZone zone("MSK-3");
  const struct {
    const char* in;
    std::int64_t seconds;  // -1: refused
  } cases[] = {
      {"2027-01-15", 1'800'000'000 - 8 * 3600 - 3 * 3600},
      {"2027-01-15 11:00", 1'800'000'000},
      {"2027-01-15T11:00", 1'800'000'000},
      {"2027-01-15T11:00:07", 1'800'000'007},
      {"", -1},
      {"2027-1-15", -1},
      {"2027-13-01", -1},
      {"2027-01-15T25:00", -1},
      {"2027-01-15 11:00 junk", -1},
  };
  for (const auto& c : cases) {
    const std::optional<WallTime> t = parseConsoleTime(c.in);
    if (c.seconds < 0) {
      EXPECT_FALSE(t) << c.in;
    } else {
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
                c.seconds)
          << c.in;
    }
  }
}

TEST(ConsoleTextTest, FileIdsRoundTrip) {
  EXPECT_EQ(fileIdText(0x1234), "0000000000001234");
  EXPECT_EQ(parseFileId("0000000000001234"), 0x1234u);
  EXPECT_EQ(parseFileId("ffffffffffffffff"), 0xffffffffffffffffu);
  // Seventeen digits are one more than 64 bits can hold; a sign or a trailing space spoils an
  // otherwise valid number.
  for (const char* bad : {"", "12345678901234567", "xyz", "-1", "12 "}) {
    EXPECT_FALSE(parseFileId(bad)) << bad;
  }
}

}  // namespace
}  // namespace dravel
