/*
 * Drives the gate with made-up identities and clock readings, so no file is touched and no test
 * waits. Wall time stays fixed while the steady time advances, which separates the two ways of
 * judging: by the age of the last change, or by watching a file whose times lie ahead.
 */
#include "process/settle_gate.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

using std::chrono::seconds;

constexpr std::int64_t kNs = 1000000000;
const WallTime kNow{std::chrono::nanoseconds(1'700'000'000 * kNs)};
const SettleGate::Steady kT0{};

// A different size alone makes a different identity, so a test can let a file change while its
// times stay put.
FileIdentity changedAt(std::int64_t mtimeSec, std::int64_t ctimeSec, std::int64_t size = 1) {
  FileIdentity id;
  id.ino = 7;
  id.size = size;
  id.mtimeNs = mtimeSec * kNs;
  id.ctimeNs = ctimeSec * kNs;
  return id;
}

TEST(SettleGateTest, AgeIsMeasuredFromTheLaterOfModificationAndChange) {
  const std::int64_t now = 1'700'000'000;
  const struct {
    const char* what;
    std::int64_t mtime, ctime, minAge;
    bool settled;
  } cases[] = {
      {"gate off", now, now, 0, true},
      {"old enough", now - 5, now - 5, 2, true},
      {"exactly min_age", now - 2, now - 2, 2, true},
      {"written just now", now - 1, now - 1, 2, false},
      {"old mtime kept by the producer, fresh ctime", now - 3600, now, 2, false},
  };
  // A new gate for each row keeps one case from leaving a watched path to the next. In the last
  // row the later time is the change time, so the age is 0 and not an hour.
  for (const auto& c : cases) {
    SettleGate gate;
    EXPECT_EQ(gate.settled("/in/f", changedAt(c.mtime, c.ctime), seconds(c.minAge), kNow, kT0),
              c.settled)
        << c.what;
  }
}

TEST(SettleGateTest, AFileFromTheFutureSettlesOnceItStaysTheSameForMinAge) {
  const std::int64_t future = 1'700'000'000 + 3600;
  SettleGate gate;
  const FileIdentity id = changedAt(future, future);
  EXPECT_FALSE(gate.settled("/in/f", id, seconds(2), kNow, kT0));
  EXPECT_FALSE(gate.settled("/in/f", id, seconds(2), kNow, kT0 + seconds(1)));
  // A change starts the watch again.
  const FileIdentity grown = changedAt(future, future, 2);
  // Two seconds have passed since the first sighting, but the new size restarts the count here.
  // One second later is too early, and two seconds later is exactly enough.
  EXPECT_FALSE(gate.settled("/in/f", grown, seconds(2), kNow, kT0 + seconds(2)));
  EXPECT_FALSE(gate.settled("/in/f", grown, seconds(2), kNow, kT0 + seconds(3)));
  EXPECT_TRUE(gate.settled("/in/f", grown, seconds(2), kNow, kT0 + seconds(4)));
  // Settled files are forgotten: a later look watches afresh.
  EXPECT_FALSE(gate.settled("/in/f", grown, seconds(2), kNow, kT0 + seconds(5)));
}

TEST(SettleGateTest, AnUnsettledFileSaysWhenItWillHaveSettled) {
  const std::int64_t now = 1'700'000'000;
  const std::int64_t future = now + 3600;
  // Starting away from zero shows that the answer is built on the steady time passed in.
  const SettleGate::Steady t = kT0 + seconds(100);
  const struct {
    const char* what;
    std::int64_t mtime, ctime;
    SettleGate::Steady expected;
  } cases[] = {
      {"changed a second ago, min_age 3", now - 1, now - 1, t + seconds(2)},
      {"fresh change time counts", now - 3600, now, t + seconds(3)},
      {"from the future: min_age of our own clock", future, future, t + seconds(3)},
  };
  // In the first row 1 of 3 seconds has passed, so 2 remain from t. In the second the fresh change
  // time leaves all 3.
  for (const auto& c : cases) {
    SettleGate gate;
    SettleGate::Steady at{};
    EXPECT_FALSE(gate.settled("/in/f", changedAt(c.mtime, c.ctime), seconds(3), kNow, t, &at))
        << c.what;
    EXPECT_EQ(at, c.expected) << c.what;
  }
  // A file from the future already watched keeps its first sighting.
  SettleGate gate;
  SettleGate::Steady at{};
  const FileIdentity id = changedAt(future, future);
  EXPECT_FALSE(gate.settled("/in/f", id, seconds(3), kNow, t, &at));
  EXPECT_FALSE(gate.settled("/in/f", id, seconds(3), kNow, t + seconds(1), &at));
  // Counting from the second look would give t + 4 seconds.
  EXPECT_EQ(at, t + seconds(3));
}

}  // namespace
}  // namespace dravel
