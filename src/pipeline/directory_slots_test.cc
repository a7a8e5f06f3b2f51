// The per-directory limit on workers, with real threads: never more than
// the limit inside one directory, other directories never held up, and a
// waiting worker let in once a slot is free.
#include "pipeline/directory_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "metrics/service_metrics.h"

namespace dravel {
namespace {

// Polls `done` until it holds or a generous deadline passes.
template <typename F>
bool eventually(F done) {
  // The steady clock keeps a change of the system time from cutting the wait short or stretching
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(DirectorySlotsTest, TheLimitFollowsTheSettingOrTheModesDefault) {
  struct Case {
    std::int64_t configured;
    bool moves;
    std::int64_t want;
  };
  // Zero and below both mean unset, so -3 with moves gives the default for moves; a positive
  // setting wins whatever the mode.
  const std::vector<Case> cases = {
      {0, false, kDefaultDirCopies},
      {0, true, kDefaultDirMoves},
      {-3, true, kDefaultDirMoves},
      {5, false, 5},
      {5, true, 5},
      {1, false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirWorkersFor(c.configured, c.moves), c.want) << c.configured << " " << c.moves;
  }
}

TEST(DirectorySlotsTest, NoMoreThanTheLimitActOnOneDirectory) {
  DirectorySlots slots;
  constexpr std::int64_t kLimit = 3;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> workers;
  // Twelve threads compete for three slots, 200 times each, so the slow path of take() gets used
  // as well as the quick one.
  for (int t = 0; t < 12; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const DirectorySlots::Slot slot = slots.take("/out", kLimit);
        const int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once this thread's count is stored or
        // another has stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Runs before the slot's destructor. Were the slot given back first, a newcomer could be
        // counted beside this worker and `most` could pass the limit without a real breach.
        --inside;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_LE(most.load(), kLimit);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(slots.heldFor("/out"), 0) << "every slot was given back";
}

TEST(DirectorySlotsTest, AWaitingWorkerGetsInOnceASlotIsFree) {
  DirectorySlots slots;
  // The counter belongs to the process and other tests raise it too, so only its growth from here
  // tells anything.
  const std::uint64_t waitsBefore = serviceMetrics().dirWorkerWaits.value();
  // Optional, so that reset() can give the slot back in the middle of the test. This take finds
  // the directory free and does not count as a wait.
  std::optional<DirectorySlots::Slot> held(slots.take("/out", 1));

  // Another directory is not held up by a full one.
  std::atomic<bool> otherDone{false};
  std::thread other([&] {
    const DirectorySlots::Slot slot = slots.take("/elsewhere", 1);
    otherDone = true;
  });
  EXPECT_TRUE(eventually([&] { return otherDone.load(); }));
  other.join();

  std::atomic<bool> waiterIn{false};
  std::thread waiter([&] {
    const DirectorySlots::Slot slot = slots.take("/out", 1);
    waiterIn = true;
  });
  // take() counts the wait only after finding the directory full, so the growth shows that the
  // second worker got that far before the slot is freed.
  EXPECT_TRUE(eventually([&] { return serviceMetrics().dirWorkerWaits.value() > waitsBefore; }))
      << "the second worker waits, and is counted";
  EXPECT_FALSE(waiterIn.load()) << "the slot is still held";
  held.reset();
  EXPECT_TRUE(eventually([&] { return waiterIn.load(); }));
  // The waiter sets its flag while still holding the slot; only after the join is the slot sure to
  // be given back, and the count below zero.
  waiter.join();
  EXPECT_EQ(slots.heldFor("/out"), 0);
}

}  // namespace
}  // namespace dravel
