/*
 * Checks lastLines() against a table of texts, line counts and expected tails.
 */
#include "platform/subprocess.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(LastLines, KeepsTheFinalLines) {
  struct Case {
    const char* text;
    std::size_t n;
    const char* want;
  };
  // Blank lines count too: the last two of "\n\nx\n" are "" and "x", giving "\nx".
  const Case cases[] = {
      {"a\nb\nc\n", 2, "b\nc"}, {"a\nb\nc", 2, "b\nc"}, {"a\nb\n", 5, "a\nb"}, {"", 3, ""},
      {"a\nb\n", 0, ""},        {"\n\nx\n", 2, "\nx"},
  };
  for (const Case& c : cases) EXPECT_EQ(lastLines(c.text, c.n), c.want) << c.text;
}

}  // namespace
}  // namespace dravel
