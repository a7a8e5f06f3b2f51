/*
 * Checks doublingDelay at the edges of its range: no failures, the cap, and a cap below the first
 * wait.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

using std::chrono::seconds;

TEST(DoublingDelay, DoublesUpToTheCap) {
  // Five failures give 3 * 16 = 48 s; the sixth would give 96 and is cut to 60. A billion failures
  // also stop after five doublings.
  struct Case {
    std::int64_t failures;
    seconds expected;
  } cases[] = {{0, seconds(3)},
               {1, seconds(3)},
               {2, seconds(6)},
               {3, seconds(12)},
               {5, seconds(48)},
               {6, seconds(60)},
               {1'000'000'000, seconds(60)}};
  for (const Case& c : cases) {
    EXPECT_EQ(doublingDelay(seconds(3), c.failures, seconds(60)), c.expected) << c.failures;
  }
}

TEST(DoublingDelay, CapBelowFirstIsFirst) {
  EXPECT_EQ(doublingDelay(seconds(10), 4, seconds(1)), seconds(10));
}

}  // namespace
}  // namespace dravel
