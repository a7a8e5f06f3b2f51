/*
 * Runs the query parser on short literal queries, covering decoding, repeated or valueless names
 * and numbers that must give the fallback.
 */
#include "http/console_query.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(QueryParamsTest, DecodesNamesAndValues) {
  const QueryParams p("q=%2A.txt&since=2027-01-03+11%3A15&empty=&flag&q=second&bad=%zz&&x%20y=1");
  EXPECT_EQ(p.get("q"), "*.txt");  // the first of repeated names counts
  EXPECT_EQ(p.get("since"), "2027-01-03 11:15");
  EXPECT_EQ(p.get("empty"), "");
  EXPECT_EQ(p.get("flag"), "");
  EXPECT_EQ(p.get("bad"), "%zz");
  EXPECT_EQ(p.get("x y"), "1");
  EXPECT_EQ(p.get("missing"), "");
}

TEST(QueryParamsTest, CountsFallBackWhenNotNumbers) {
  const QueryParams p("offset=400&after=-1&limit=12x&big=99999999999999999999999");
  EXPECT_EQ(p.count("offset", 0), 400u);
  // The count is unsigned, so the minus sign stops parsing before a digit is read.
  EXPECT_EQ(p.count("after", 7), 7u);
  EXPECT_EQ(p.count("limit", 7), 7u);
  EXPECT_EQ(p.count("big", 7), 7u);
  EXPECT_EQ(p.count("none", 3), 3u);
}

}  // namespace
}  // namespace dravel
