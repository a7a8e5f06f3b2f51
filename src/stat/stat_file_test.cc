/*
 * Checks the encoder and the decoder of the statistics file against exact texts, mostly through
 * tables of cases run in a loop. String escaping, time formatting and time parsing are tested on
 * their own first; the decoder is then tested by encoding its result again and comparing the whole
 * text. Entries with a real time carry an explicit zone and the others hold the zero time, so the
 * expected texts do not depend on the local zone of the machine running the tests.
 */
#include "stat/stat_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2019-09-27T11:05:09.1234567Z
const WallTime kSample = WallTime(seconds(1569582309) + nanoseconds(123456700));

// Starts from an empty string, so the result is exactly what appendJsonString adds, quotes
// included.
std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// A formatting error is recorded as a failure but does not stop the test; the text comparison in
// the caller then runs as well.
std::string timeText(WallTime t, int offset) {
  std::string out;
  Error e = appendRfc3339(out, t, offset);
  EXPECT_TRUE(e.ok()) << e.text();
  return out;
}

// Sets only the wall part of the time, the part encodeStatFile writes.
dirStatInfo info(std::int64_t count, WallTime t, std::int64_t size) {
  dirStatInfo i;
  i.Count = count;
  i.LastProcessingDate.wall = t;
  i.TotalSize = size;
  return i;
}

// The sample instant is 11:05:09 UTC and the zone map gives this entry 3 * 3600 seconds, so the
// text must read 14:05:09 with +03:00. The seven fractional digits show that trailing zeros are
// dropped.
TEST(StatFileTest, EncodesTheSampleLine) {
  dateStatMap dates;
  dates["2019-09-27"].emplace()["/data/in"] = info(2, kSample, 3072);
  const statZoneMap zones{{{"2019-09-27", "/data/in"}, 3 * 3600}};
  std::string out;
  ASSERT_TRUE(encodeStatFile(dates, zones, "stat.json", &out).ok());
  EXPECT_EQ(
      out,
      R"({"Dates":{"2019-09-27":{"/data/in":{"Count":2,"LastProcessingDate":"2019-09-27T14:05:09.1234567+03:00",)"
      R"("TotalSize":3072}}},"ConfigName":"stat.json"})");
}

// Byte order puts "/a" first, then "/été" because 0xC3 is greater than 'a' (0x61), then "C:"
// because 'C' (0x43) is greater than '/' (0x2F). An absent day and an absent entry both become
// null, and the config name is escaped like the keys.
TEST(StatFileTest, EncodesKeysInByteOrderAndNullsForAbsentMaps) {
  dateStatMap dates;
  auto& day = dates["2019-09-28"].emplace();
  day["C:\\data\\in & out"] = info(1, WallTime::min(), 0);
  day["/\xC3\xA9t\xC3\xA9"] = std::nullopt;  // sorts after "C:" by bytes
  // The explicit zero offset passed below keeps this time in UTC; without it the local zone would
  // decide the text. The negative size shows that the sign is kept.
  day["/a"] = info(3, WallTime(seconds(0)), -5);
  dates["2019-09-27"] = std::nullopt;
  std::string out;
  ASSERT_TRUE(
      encodeStatFile(dates, {{{"2019-09-28", "/a"}, 0}}, "st\xE2\x80\xA8\xFF.json", &out).ok());
  EXPECT_EQ(
      out,
      R"({"Dates":{"2019-09-27":null,"2019-09-28":{"/a":{"Count":3,"LastProcessingDate":"1970-01-01T00:00:00Z",)"
      R"("TotalSize":-5},"/été":null,"C:\\data\\in \u0026 out":{"Count":1,)"
      R"("LastProcessingDate":"0001-01-01T00:00:00Z","TotalSize":0}}},"ConfigName":"st\u2028\ufffd.json"})");

  // A missing map and an empty one must stay distinct in the text: null against {}.
  ASSERT_TRUE(encodeStatFile(std::nullopt, {}, "stat.json", &out).ok());
  EXPECT_EQ(out, R"({"Dates":null,"ConfigName":"stat.json"})");
  ASSERT_TRUE(encodeStatFile(dateStatMap{}, {}, "stat.json", &out).ok());
  EXPECT_EQ(out, R"({"Dates":{},"ConfigName":"stat.json"})");
}

TEST(StatFileTest, EscapesStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\data\\in", R"("C:\\data\\in")"},
      {"a&b", R"("a\u0026b")"},
      {"<script>", R"("\u003cscript\u003e")"},
      {"\"q\"", R"("\"q\"")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f~ ", "\"\x7f~ \""},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"Привет, 日本 😀", "\"Привет, 日本 😀\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut short
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"", R"("")"},
  };
  // The input is printed on failure, as the cases have no names.
  for (const auto& [in, want] : cases) EXPECT_EQ(jsonString(in), want) << in;
}

// The zero time ignores the offset it is given. Half a second before 1970 must read 23:59:59.5 on
// the previous day, which needs rounding down rather than toward zero. In the last case 23:59:59
// UTC plus three hours moves the date on to the 28th.
TEST(StatFileTest, FormatsTimes) {
  const struct {
    WallTime t;
    int offset;
    std::string want;
  } cases[] = {
      {WallTime::min(), 0, "0001-01-01T00:00:00Z"},
      {WallTime::min(), 3 * 3600, "0001-01-01T00:00:00Z"},
      {kSample, 3 * 3600, "2019-09-27T14:05:09.1234567+03:00"},
      {kSample, 0, "2019-09-27T11:05:09.1234567Z"},
      {kSample, -(5 * 3600 + 30 * 60), "2019-09-27T05:35:09.1234567-05:30"},
      {WallTime(seconds(1569582309)), 3600, "2019-09-27T12:05:09+01:00"},
      {WallTime(seconds(1569582309) + nanoseconds(1)), 0, "2019-09-27T11:05:09.000000001Z"},
      {WallTime(seconds(1569582309) + nanoseconds(500'000'000)), 0, "2019-09-27T11:05:09.5Z"},
      {WallTime(nanoseconds(-500'000'000)), 0, "1969-12-31T23:59:59.5Z"},
      {WallTime(seconds(1569628799)), 3 * 3600, "2019-09-28T02:59:59+03:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(timeText(c.t, c.offset), c.want);
}

// Several spellings of the sample instant must give the same time: another zone, a comma before
// the fraction, and digits beyond the ninth. The offset is checked as well, since the encoder
// needs it to write the time back in its zone.
TEST(StatFileTest, ParsesTimes) {
  const struct {
    std::string text;
    WallTime t;
    int offset;
  } cases[] = {
      {"2019-09-27T14:05:09.1234567+03:00", kSample, 3 * 3600},
      {"2019-09-27T11:05:09.1234567Z", kSample, 0},
      {"2019-09-27T11:05:09,1234567Z", kSample, 0},
      {"2019-09-27T11:05:09.12345670000Z", kSample, 0},
      {"2019-09-27T11:05:09Z", WallTime(seconds(1569582309)), 0},
      {"2019-09-27T05:35:09-05:30", WallTime(seconds(1569582309)), -(5 * 3600 + 30 * 60)},
      {"0001-01-01T00:00:00Z", WallTime::min(), 0},
      {"2020-02-29T23:59:59Z", WallTime(seconds(1583020799)), 0},
  };
  for (const auto& c : cases) {
    WallTime t;
    // No case expects -1, so a successful parse that left the offset unset would show up.
    int offset = -1;
    Error e = parseRfc3339(c.text, &t, &offset);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.text();
    EXPECT_EQ(t, c.t) << c.text;
    EXPECT_EQ(offset, c.offset) << c.text;
  }
  // Each text breaks one of the parser's checks. Among them, 2019 is not a leap year, second 60 is
  // refused, and +0300 lacks its colon. The years 1500 and 9999 are well-formed dates but lie
  // outside the range of the nanosecond clock.
  for (const std::string bad :
       {"", "2019-09-27", "2019-09-27 14:05:09Z", "2019-09-27t14:05:09Z", "2019-09-27T14:05:09",
        "2019-09-27T14:05:09z", "2019-09-27T24:00:00Z", "2019-02-29T00:00:00Z",
        "2019-13-01T00:00:00Z", "2019-09-27T14:05:60Z", "2019-09-27T14:05:09.Z",
        "2019-09-27T14:05:09+24:00", "2019-09-27T14:05:09+0300", "2019-09-27T14:05:09Z ",
        "1500-01-01T00:00:00Z", "9999-01-01T00:00:00Z", "19-09-27T14:05:09Z"}) {
    WallTime t;
    int offset = 0;
    EXPECT_FALSE(parseRfc3339(bad, &t, &offset).ok()) << bad;
  }
}

// Decoding then encoding again shows everything the decoder kept.
TEST(StatFileTest, DecodesFiles) {
  // Has the same config name as the encode call in the loop below, so this text must come back
  // byte for byte.
  const std::string sample =
      R"({"Dates":{"2019-09-27":{"/data/in":{"Count":2,"LastProcessingDate":"2019-09-27T14:05:09.1234567+03:00",)"
      R"("TotalSize":3072}}},"ConfigName":"stat.json"})";
  // Two kinds of repetition differ: a second "Dates" adds to the first, while a second copy of a
  // day replaces the earlier one with all its entries. Unknown members are skipped with everything
  // inside them, so a wrongly typed "Count" within "Note" does no harm. The count that is too big,
  // 9223372036854775808, is one more than a signed 64-bit integer holds. An offset of +00:00 reads
  // as 0 and is therefore written as Z.
  const struct {
    std::string name;
    std::string text;
    std::string want;  // empty: the text must be rejected
  } cases[] = {
      {"sample", sample, sample},
      {"configname from the file is ignored", R"({"Dates":{},"ConfigName":"other.json"})",
       R"({"Dates":{},"ConfigName":"stat.json"})"},
      {"no dates", R"({})", R"({"Dates":null,"ConfigName":"stat.json"})"},
      {"null dates", R"({"Dates":null})", R"({"Dates":null,"ConfigName":"stat.json"})"},
      {"null day", R"({"Dates":{"2019-09-27":null}})",
       R"({"Dates":{"2019-09-27":null},"ConfigName":"stat.json"})"},
      {"null entry", R"({"Dates":{"d":{"/a":null,"/b":{"Count":1}}}})",
       R"({"Dates":{"d":{"/a":null,"/b":{"Count":1,"LastProcessingDate":"0001-01-01T00:00:00Z","TotalSize":0}}},)"
       R"("ConfigName":"stat.json"})"},
      {"null members",
       R"({"Dates":{"d":{"/a":{"Count":null,"LastProcessingDate":null,"TotalSize":null}}},"ConfigName":null})",
       R"({"Dates":{"d":{"/a":{"Count":0,"LastProcessingDate":"0001-01-01T00:00:00Z","TotalSize":0}}},)"
       R"("ConfigName":"stat.json"})"},
      {"keys in any case",
       R"({"dates":{"d":{"/a":{"count":1,"LASTPROCESSINGDATE":"2019-09-27T11:05:09Z","totalSize":7}}}})",
       R"({"Dates":{"d":{"/a":{"Count":1,"LastProcessingDate":"2019-09-27T11:05:09Z","TotalSize":7}}},)"
       R"("ConfigName":"stat.json"})"},
      {"long s folds to s",
       "{\"Date\xC5\xBF\":{\"d\":{\"/a\":{\"Total\xC5\xBFize\":9,\"Count\":4}}}}",
       R"({"Dates":{"d":{"/a":{"Count":4,"LastProcessingDate":"0001-01-01T00:00:00Z","TotalSize":9}}},)"
       R"("ConfigName":"stat.json"})"},
      {"extra members",
       R"( { "Extra" : [1, {"x": null}], "Dates" : {"d" : {"/a" : {"Count" : 1, "Note" : true}}}, "Version": 3 } )",
       R"({"Dates":{"d":{"/a":{"Count":1,"LastProcessingDate":"0001-01-01T00:00:00Z","TotalSize":0}}},)"
       R"("ConfigName":"stat.json"})"},
      {"unknown members holding objects and arrays",
       R"({"X":{"Dates":[{"Count":"no"}]},"Dates":{"d":{"/a":{"Note":{"Count":"no","y":[[{}]]},"Count":3}}},"Y":[]})",
       R"({"Dates":{"d":{"/a":{"Count":3,"LastProcessingDate":"0001-01-01T00:00:00Z","TotalSize":0}}},)"
       R"("ConfigName":"stat.json"})"},
      {"a repeated day replaces the earlier one",
       R"({"Dates":{"d":{"/a":{"Count":1,"LastProcessingDate":"2019-09-27T11:05:09+01:00"}},"d":{"/b":{"Count":2}}}})",
       R"({"Dates":{"d":{"/b":{"Count":2,"LastProcessingDate":"0001-01-01T00:00:00Z","TotalSize":0}}},)"
       R"("ConfigName":"stat.json"})"},
      {"dates given twice are merged", R"({"Dates":{"a":null},"dates":{"b":null}})",
       R"({"Dates":{"a":null,"b":null},"ConfigName":"stat.json"})"},
      {"stray byte in a key", "{\"Dates\":{\"d\":{\"/a\xFF\":null}}}",
       "{\"Dates\":{\"d\":{\"/a\xEF\xBF\xBD\":null}},\"ConfigName\":\"stat.json\"}"},
      {"time in UTC stays UTC",
       R"({"Dates":{"d":{"/a":{"LastProcessingDate":"2019-09-27T11:05:09+00:00"}}}})",
       R"({"Dates":{"d":{"/a":{"Count":0,"LastProcessingDate":"2019-09-27T11:05:09Z","TotalSize":0}}},)"
       R"("ConfigName":"stat.json"})"},
      {"count as text", R"({"Dates":{"d":{"/a":{"Count":"2"}}}})", ""},
      {"count fractional", R"({"Dates":{"d":{"/a":{"Count":2.5}}}})", ""},
      {"count too big", R"({"Dates":{"d":{"/a":{"Count":9223372036854775808}}}})", ""},
      {"size as bool", R"({"Dates":{"d":{"/a":{"TotalSize":true}}}})", ""},
      {"time as number", R"({"Dates":{"d":{"/a":{"LastProcessingDate":5}}}})", ""},
      {"time not RFC 3339", R"({"Dates":{"d":{"/a":{"LastProcessingDate":"yesterday"}}}})", ""},
      {"entry as array", R"({"Dates":{"d":{"/a":[]}}})", ""},
      {"day as text", R"({"Dates":{"d":"x"}})", ""},
      {"dates as array", R"({"Dates":[]})", ""},
      {"configname as number", R"({"Dates":{},"ConfigName":5})", ""},
      {"top level array", R"([])", ""},
      {"bad entry after good ones",
       R"({"Dates":{"a":{"/a":{"Count":1}},"b":{"/b":{"Count":"x"}}}})", ""},
      {"not JSON", "{\"Dates\":", ""},
      {"trailing garbage", "{} x", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    decodedStatFile d;
    Error e = decodeStatFile(c.text, &d);
    // No accepted file can encode to nothing, so an empty text is free to mean rejection.
    if (c.want.empty()) {
      EXPECT_FALSE(e.ok()) << c.name;
      continue;
    }
    // A failure here ends the whole test, so the cases after it do not run.
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.text();
    EXPECT_FALSE(d.isNull) << c.name;
    std::string out;
    // The decoder checks the type of ConfigName but does not keep its value, so the name is
    // supplied here.
    ASSERT_TRUE(encodeStatFile(d.Dates, d.zones, "stat.json", &out).ok()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The literal null is accepted with white space around it and sets isNull, which tells it apart
// from an object without "Dates": that one also leaves Dates empty.
TEST(StatFileTest, DecodesTheNullLiteral) {
  decodedStatFile d;
  ASSERT_TRUE(decodeStatFile(" null ", &d).ok());
  EXPECT_TRUE(d.isNull);
  EXPECT_FALSE(d.Dates.has_value());
}

// The message must give the path of day, directory and member, so that someone editing the file by
// hand can find the bad value. Only the path is compared, which leaves the rest of the wording
// free to change.
TEST(StatFileTest, TypeErrorNamesThePlace) {
  decodedStatFile d;
  Error e = decodeStatFile(R"({"Dates":{"2019-09-27":{"/a":{"Count":"2"}}}})", &d);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.text().find("Dates.2019-09-27./a.Count"), std::string::npos) << e.text();
}

}  // namespace
}  // namespace dravel
