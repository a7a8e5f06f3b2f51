#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace dravel {
namespace {

TEST(BoundedQueueTest, KeepsOrderAndBlocksWhenFull) {
  BoundedQueue<int> q(2);
  q.put(1);
  q.put(2);
  std::atomic<bool> thirdPut{false};
  std::thread producer([&] {
    q.put(3);
    thirdPut = true;
  });
  EXPECT_EQ(q.take(), 1);
  producer.join();  // room freed: the third put finishes
  EXPECT_TRUE(thirdPut);
  EXPECT_EQ(q.take(), 2);
  EXPECT_EQ(q.take(), 3);
}

TEST(BoundedQueueTest, ManySendersThroughASmallQueueLoseNothing) {
  // Senders sleep on the full queue and are woken only once it drains to
  // half: none may be left asleep, and each sender's items keep their order.
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  BoundedQueue<int> q(8);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) q.put(s * kEach + i);
    });
  }
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kEach; ++n) {
    const int v = q.take();
    const int s = v / kEach;
    ASSERT_EQ(v % kEach, next[s]) << "sender " << s;
    ++next[s];
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace dravel
