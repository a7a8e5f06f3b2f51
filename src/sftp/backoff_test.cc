/*
 * Walks the retry schedule with times passed in by hand, so nothing sleeps. Each failure is
 * followed by questions just before and at the retry time; being let through at that time starts a
 * probe, which the next failed() or succeeded() ends.
 */
#include "sftp/backoff.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const WallTime kT0{std::chrono::hours(24 * 365 * 50)};

TEST(ServerBackoffTest, DelaysDoubleUpToTheCapAndASuccessForgets) {
  ServerBackoff b(seconds(2), seconds(20));
  EXPECT_EQ(b.blockedUntil("a", kT0), std::nullopt) << "an unknown server is dialled";
  WallTime now = kT0;
  // Doubling from 2 gives 2, 4, 8 and 16; the next would be 32 and is cut to the cap of 20.
  const seconds expected[] = {seconds(2),  seconds(4),  seconds(8),
                              seconds(16), seconds(20), seconds(20)};
  for (seconds delay : expected) {
    const WallTime retry = b.failed("a", now);
    EXPECT_EQ(retry, now + delay);
    EXPECT_EQ(b.blockedUntil("a", now), retry);
    EXPECT_EQ(b.blockedUntil("a", retry - milliseconds(1)), retry);
    EXPECT_EQ(b.retryTime("a", now), retry);
    now = retry;
    EXPECT_EQ(b.blockedUntil("a", now), std::nullopt) << "due at its retry time";
  }
  EXPECT_EQ(b.blockedUntil("b", now), std::nullopt) << "servers are kept apart";
  // The loop's last question left a probe running, so without this call the next one would be told
  // to wait.
  b.succeeded("a");
  EXPECT_EQ(b.blockedUntil("a", now), std::nullopt);
  EXPECT_EQ(b.failed("a", now), now + seconds(2)) << "after a success the schedule starts again";
}

TEST(ServerBackoffTest, OneProbeAtATimeAfterTheRetryTime) {
  ServerBackoff b(seconds(2), seconds(60));
  const WallTime retry = b.failed("s", kT0);
  EXPECT_EQ(b.blockedUntil("s", retry), std::nullopt) << "the first caller probes";
  const auto other = b.blockedUntil("s", retry + seconds(1));
  ASSERT_TRUE(other.has_value()) << "a second caller waits while the probe runs";
  // The probe is still out, so the answer is the asking time plus the first delay: retry + 3 s.
  EXPECT_GT(*other, retry + seconds(1));
  EXPECT_EQ(b.retryTime("s", retry + seconds(1)), std::nullopt)
      << "no retry time is pending during the probe";
  const WallTime next = b.failed("s", retry + seconds(1));
  // The second failure waits 4 s, counted from retry + 1 s.
  EXPECT_EQ(next, retry + seconds(5));
  EXPECT_EQ(b.blockedUntil("s", next), std::nullopt);
  b.succeeded("s");
  EXPECT_EQ(b.blockedUntil("s", next), std::nullopt) << "without a failure every caller may dial";
  EXPECT_EQ(b.blockedUntil("s", next), std::nullopt);
}

}  // namespace
}  // namespace dravel
