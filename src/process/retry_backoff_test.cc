/*
 * Pins the retry delays to exact values and takes one destination through failure, expiry, a
 * second failure and success. All times are passed in, so no test sleeps.
 */
#include "process/retry_backoff.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const WallTime kT0{std::chrono::hours(24 * 365 * 50)};

TEST(RetryPolicyTest, DoublesFromOnePassUpToTheCap) {
  // The third failure doubles 10 twice to 40, and less half a pass that is 35. The millionth would
  // overflow if doubling did not stop at the cap.
  const RetryPolicy policy{seconds(10), seconds(60)};
  // Half a pass earlier than the plain delay, so the pass meant finds it due.
  const struct {
    int failures;
    milliseconds after;
  } cases[] = {{1, milliseconds(5000)},  {2, milliseconds(15000)}, {3, milliseconds(35000)},
               {4, milliseconds(55000)}, {5, milliseconds(55000)}, {1000000, milliseconds(55000)}};
  for (const auto& c : cases) {
    EXPECT_EQ(policy.nextRetry(kT0, c.failures) - kT0, c.after) << c.failures;
  }
}

TEST(RetryPolicyTest, AZeroIntervalStillWaitsASecondAndACapBelowAPassIsOnePass) {
  EXPECT_EQ(RetryPolicy(seconds(0), seconds(600)).nextRetry(kT0, 1) - kT0, seconds(1));
  // The cap is raised to the pass of 4 seconds, and half a pass comes off.
  EXPECT_EQ(RetryPolicy(seconds(4), seconds(1)).nextRetry(kT0, 3) - kT0, seconds(2));
}

TEST(DestinationBackoffTest, AFailedDestinationWaitsUntilItsRetryAndASuccessClearsIt) {
  DestinationBackoff b;
  const RetryPolicy policy{seconds(2), seconds(600)};
  EXPECT_FALSE(b.waiting("/full", kT0));
  const WallTime due = b.failed("/full", kT0, policy);
  EXPECT_EQ(b.waiting("/full", kT0 + seconds(0)), due);
  EXPECT_FALSE(b.waiting("/other", kT0));
  EXPECT_FALSE(b.waiting("/full", due));
  // The waits are 2 - 1 = 1 second and then 4 - 1 = 3 seconds.
  EXPECT_GT(b.failed("/full", due, policy) - due, due - kT0) << "the second wait is longer";
  b.succeeded("/full");
  EXPECT_FALSE(b.waiting("/full", due));
}

}  // namespace
}  // namespace dravel
