/*
 * Runs tables of inputs through cleanRequestPath and redirectTarget, printing the input when a
 * case fails.
 */
#include "http/request_path.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

// Only whole "." and ".." segments are special, so "/a/..b" and "/.a" stay as they are.
TEST(CleanPathTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"}, {"//", "/"},          {"/a//b", "/a/b"},
      {"/./a", "/a"},     {"/a/.", "/a"},       {"/a/./", "/a/"},
      {"/a/../b", "/b"},  {"/..", "/"},         {"/../../x", "/x"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},  {"a/b", "/a/b"},
      {"*", "/*"},        {"/a/..b", "/a/..b"}, {"/.a", "/.a"},
      {"///a///", "/a/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanRequestPath(c.in), c.want) << c.in;
  }
}

// Only the path decides whether to redirect: the angle brackets in the query of "/made/up" cause
// none. In the case starting "/x/..", x is removed first, then the quote and angle brackets left
// in the path become %22, %3C and %3E.
TEST(RedirectTargetTest, CleanPathsStayAndOthersMove) {
  const struct {
    const char* target;
    const char* want;  // "" means no redirect
  } cases[] = {
      {"/", ""},
      {"/favicon.ico", ""},
      {"/made/up?x=1&y=<2>", ""},
      {"/dir/", ""},
      {"/%41b", ""},  // escapes are decoded before the test
      {"//", "/"},
      {"/a//b?q=1", "/a/b?q=1"},
      {"/a/./b", "/a/b"},
      {"/a/../b/", "/b/"},
      {"/..", "/"},
      {"/%2e%2e/etc", "/etc"},  // an encoded dot segment is a dot segment
      {"/a b//c", "/a%20b/c"},  // the Location is encoded again
      {"/x/..//\"<y>", "/%22%3Cy%3E"},
      {"/a//b?q=\x7f", "/a/b?q=%7F"},
      {"http://example.com//x?y", "/x?y"},  // absolute form
      {"http://example.com", "/"},
      {"/a/..?", "/?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirectTarget(c.target), c.want) << c.target;
  }
}

}  // namespace
}  // namespace dravel
