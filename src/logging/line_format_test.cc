/*
 * Checks the line format against literal expected text: value quoting, the one-line form for
 * command output, timestamps and both line forms. Most tests run a table of named cases through
 * one function and attach the case name to a failure. The time test instead switches the local
 * zone in nested scopes, because its result depends on it.
 */
#include "logging/line_format.h"

#include <gtest/gtest.h>

#include "logging/log_test_util.h"

namespace dravel {
namespace {

using logtest::ScopedTimeZone;
using logtest::utc;

// One input with its exact expected output, shared by the two value tables. The strings are
// std::string so that a value can contain a zero byte.
struct ValueCase {
  const char* name;
  std::string value;
  std::string written;
};

TEST(LogValueTest, BareOrQuotedWithEscapes) {
  const ValueCase cases[] = {
      {"empty stays bare", "", ""},
      {"bare characters", "abcXYZ019-./_^+@", "abcXYZ019-./_^+@"},
      {"linux path", "/data/in/a_b-1.txt", "/data/in/a_b-1.txt"},
      {"space", "a b", "\"a b\""},
      {"colon", "key:value", "\"key:value\""},
      {"equals sign", "a=b", "\"a=b\""},
      {"windows path", "C:\\in\\a.txt", "\"C:\\\\in\\\\a.txt\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls", std::string("\x00\x01\x1b\x1f", 4), "\"\\x00\\x01\\x1b\\x1f\""},
      {"delete", "\x7f", "\"\\u007f\""},
      {"no-break space", "\xc2\xa0", "\"\\u00a0\""},
      {"soft hyphen (format)", "\xc2\xad", "\"\\u00ad\""},
      {"zero width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"non-printable above U+FFFF", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"cyrillic unchanged", "Статистика", "\"Статистика\""},
      {"symbols unchanged", "€ 😀", "\"€ 😀\""},
      {"combining mark unchanged", "e\xcc\x81", "\"e\xcc\x81\""},
      {"invalid byte", "a\xff", "\"a\\xff\""},
      {"truncated sequence", "a\xd0", "\"a\\xd0\""},
      {"overlong form", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"stray continuation then valid", "\x80Я", "\"\\x80Я\""},
  };
  for (const ValueCase& c : cases) {
    // A new string for each case, because appendLogValue adds to what is there.
    std::string out;
    appendLogValue(out, c.value);
    EXPECT_EQ(out, c.written) << c.name;
  }
}

TEST(PrintableValueTest, AsWrittenOrQuotedOnOneLine) {
  // The Windows path and the inner quotes come back untouched here, though appendLogValue would
  // quote them. One control character changes the whole value: with a tab beside it, the backslash
  // is doubled too.
  const ValueCase cases[] = {
      {"empty", "", ""},
      {"linux path", "/data/in/a_b-1.txt", "/data/in/a_b-1.txt"},
      {"space and cyrillic", "/data/Входящие/a b.txt", "/data/Входящие/a b.txt"},
      {"windows path", "C:\\in\\a.txt", "C:\\in\\a.txt"},
      {"quote inside", "say \"hi\"", "say \"hi\""},
      {"leading quote", "\"a", "\"\\\"a\""},
      {"newline forging a field", "a.txt\nhandled: no", "\"a.txt\\nhandled: no\""},
      {"escape and carriage return", "a\x1b[2Jb\rc", "\"a\\x1b[2Jb\\rc\""},
      {"backslash beside a control", "C:\\a\tb", "\"C:\\\\a\\tb\""},
      {"invalid byte", "a\xff", "\"a\\xff\""},
      {"zero width space", "a\xe2\x80\x8b", "\"a\\u200b\""},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(printableValue(c.value), c.written) << c.name;
  }
}

TEST(LogTimeTest, DefaultLayoutAndMainLayout) {
  // The trailing 999 is a fraction of a second that must be cut off, not rounded: the expected
  // texts stay at :09.
  const WallTime t = utc(2019, 9, 27, 11, 5, 9, 999);
  {
    // The braces end one zone before the next is set.
    ScopedTimeZone tz(testutil::kMoscow);
    EXPECT_EQ(formatLogTime(t, ""), "2019-09-27T14:05:09+03:00");
    EXPECT_EQ(formatLogTime(t, "%Y-%m-%d %H:%M:%S"), "2019-09-27 14:05:09");
  }
  {
    ScopedTimeZone tz(testutil::kUtc);
    // A zero offset is written as Z, not as +00:00.
    EXPECT_EQ(formatLogTime(t, ""), "2019-09-27T11:05:09Z");
  }
  {
    ScopedTimeZone tz(testutil::kNewYork);
    // September is daylight time in New York, hence four hours behind and not five. This is the
    // case with a negative offset.
    EXPECT_EQ(formatLogTime(t, ""), "2019-09-27T07:05:09-04:00");
  }
}

TEST(PlainLineTest, KeysInOrderAndValuesQuoted) {
  struct Case {
    const char* name;
    std::string time;
    Level level;
    std::string msg;
    std::vector<Field> fields;
    std::string line;
  };
  // The byte-order row puts the key D0 AF after b, which holds only if bytes compare as unsigned.
  // In the last row the line feed of the message is escaped, so the one raw line feed ends the
  // record.
  const Case cases[] = {
      {"statistics record",
       "2019-09-27 14:05:09",
       Level::kInfo,
       "Статистика",
       {{"size", "1536"}, {"path", "/data/in/a.txt"}},
       "time=\"2019-09-27 14:05:09\" level=info msg=\"Статистика\" path=/data/in/a.txt "
       "size=1536\n"},
      {"journal record",
       "2019-09-27T14:05:09+03:00",
       Level::kInfo,
       "Файл скопирован",
       {{"src", "/data/in/a.txt"}, {"dst", "/data/out/a.txt"}},
       "time=\"2019-09-27T14:05:09+03:00\" level=info msg=\"Файл скопирован\" "
       "dst=/data/out/a.txt src=/data/in/a.txt\n"},
      {"fields sorted by key",
       "t",
       Level::kWarning,
       "m",
       {{"src", "s"}, {"err", "e"}, {"dst", "d"}},
       "time=t level=warning msg=m dst=d err=e src=s\n"},
      {"byte order: upper case first",
       "t",
       Level::kDebug,
       "m",
       {{"b", "1"}, {"a", "2"}, {"B", "3"}, {"\xd0\xaf", "4"}},
       "time=t level=debug msg=m B=3 a=2 b=1 \xd0\xaf=4\n"},
      {"empty message left out", "t", Level::kError, "", {{"k", "v"}}, "time=t level=error k=v\n"},
      {"empty value bare", "t", Level::kFatal, "m", {{"k", ""}}, "time=t level=fatal msg=m k=\n"},
      {"windows path field",
       "t",
       Level::kInfo,
       "Статистика",
       {{"path", "C:\\in\\a.txt"}},
       "time=t level=info msg=\"Статистика\" path=\"C:\\\\in\\\\a.txt\"\n"},
      {"message with line feed",
       "t",
       Level::kError,
       "a b\n",
       {},
       "time=t level=error msg=\"a b\\n\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatPlainLine(c.time, c.level, c.msg, c.fields), c.line) << c.name;
  }
}

TEST(TerminalLineTest, ColouredShortForm) {
  // "hello" has 5 characters once its line feed is gone, and the message column is 44 wide, which
  // leaves 39.
  const std::string pad39(39, ' ');
  struct Case {
    const char* name;
    std::int64_t secs;
    Level level;
    std::string msg;
    std::vector<Field> fields;
    std::string line;
  };
  // The expected padding is 44 less the code points of the message: 38 for six Cyrillic letters
  // and none for 50 x's. In the debug row one line feed stays and counts as a character, so 42
  // spaces follow. The single space after the padding is there even without fields. Seconds are
  // padded to four digits but not cut, as 12345 shows.
  const Case cases[] = {
      {"warning with fields",
       7,
       Level::kWarning,
       "hello\n",
       {{"b", "x y"}, {"a", "1"}},
       "\x1b[33mWARN\x1b[0m[0007] hello" + pad39 + " " + " \x1b[33ma\x1b[0m=1" +
           " \x1b[33mb\x1b[0m=\"x y\"\n"},
      {"info, cyrillic padded by characters",
       12345,
       Level::kInfo,
       "Привет",
       {},
       "\x1b[36mINFO\x1b[0m[12345] Привет" + std::string(38, ' ') + " \n"},
      {"error",
       0,
       Level::kError,
       std::string(50, 'x'),
       {},
       "\x1b[31mERRO\x1b[0m[0000] " + std::string(50, 'x') + " \n"},
      {"fatal",
       1,
       Level::kFatal,
       "",
       {},
       "\x1b[31mFATA\x1b[0m[0001] " + std::string(44, ' ') + " \n"},
      {"debug, only one line feed removed",
       2,
       Level::kDebug,
       "a\n\n",
       {},
       "\x1b[37mDEBU\x1b[0m[0002] a\n" + std::string(42, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTerminalLine(c.secs, c.level, c.msg, c.fields), c.line) << c.name;
  }
}

}  // namespace
}  // namespace dravel
