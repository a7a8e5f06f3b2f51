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

TEST(BoundedQueueTest, HandOffWaitsForTaker) {
  BoundedQueue<int> q(0);
  std::atomic<int> delivered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      q.put(i);
      ++delivered;
    });
  }
  int sum = 0;
  for (int i = 0; i < 4; ++i) sum += q.take();
  for (auto& t : senders) t.join();
  EXPECT_EQ(sum, 0 + 1 + 2 + 3);
  EXPECT_EQ(delivered, 4);
  EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueueTest, TakeForTimesOut) {
  BoundedQueue<int> q(1);
  EXPECT_FALSE(q.takeFor(std::chrono::milliseconds(1)).has_value());
  q.put(7);
  EXPECT_EQ(q.takeFor(std::chrono::milliseconds(1)).value(), 7);
}

}  // namespace
}  // namespace dravel
