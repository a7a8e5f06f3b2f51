#include "http/connection_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace dravel {
namespace {

using std::chrono::seconds;

// A guard on a clock the test moves, its connections fake descriptors whose
// shutting down is recorded. The guard's own thread ticks too seldom to act
// during a test.
class ConnectionGuardTest : public ::testing::Test {
 protected:
  static constexpr auto kDeadline = seconds(10);

  ConnectionGuard& guard(unsigned int unfinished, unsigned int perNetwork = 100) {
    guard_ = std::make_unique<ConnectionGuard>(
        ConnectionGuard::Limits{unfinished, perNetwork, kDeadline}, [this] { return now_; },
        &counters_, [this](NetSocket fd) { shut_.push_back(fd); }, std::chrono::hours(1));
    return *guard_;
  }
  // Connection n has descriptor n and id &ids_[n].
  ConnectionGuard::Id id(int n) { return &ids_[n]; }
  void open(int n, const std::string& network = "10.0.0.0/24") {
    guard_->opened(id(n), n, network);
  }

  std::chrono::steady_clock::time_point now_{};
  std::vector<NetSocket> shut_;
  ConnectionCounters counters_;
  char ids_[64] = {};
  std::unique_ptr<ConnectionGuard> guard_;
};

TEST_F(ConnectionGuardTest, HeadersDueByTheirDeadlineAreCutOff) {
  guard(10);
  open(1);
  now_ += seconds(4);
  open(2);
  open(3);
  guard_->disarm(id(3));  // its header came
  now_ += kDeadline - seconds(4);
  guard_->closeOverdue();
  EXPECT_EQ(shut_, std::vector<NetSocket>{1});
  now_ += seconds(4);
  guard_->closeOverdue();
  EXPECT_EQ(shut_, (std::vector<NetSocket>{1, 2}));
  // A request answered on a kept-alive connection: its next header is due
  // a deadline from now, not from when it connected.
  guard_->rearm(id(3));
  now_ += kDeadline - seconds(1);
  guard_->closeOverdue();
  EXPECT_EQ(shut_.size(), 2u);
  now_ += seconds(1);
  guard_->closeOverdue();
  EXPECT_EQ(shut_, (std::vector<NetSocket>{1, 2, 3}));
  // Nothing is shut twice.
  now_ += kDeadline * 5;
  guard_->closeOverdue();
  EXPECT_EQ(shut_.size(), 3u);
  EXPECT_EQ(counters_.overdue.value(), 3u);
  EXPECT_EQ(counters_.evicted.value(), 0u);
}

TEST_F(ConnectionGuardTest, ANewcomerBeyondTheUnfinishedShareClosesTheLongestWaiting) {
  guard(3);
  open(1);
  open(2);
  open(3);
  EXPECT_TRUE(shut_.empty());
  guard_->disarm(id(1));  // a prompt client: no longer pushed out
  open(4);
  EXPECT_TRUE(shut_.empty());
  open(5);
  EXPECT_EQ(shut_, std::vector<NetSocket>{2});
  // One on its second request waits again, behind those already waiting;
  // the share is restored as the next newcomer comes.
  guard_->rearm(id(1));
  EXPECT_EQ(shut_, std::vector<NetSocket>{2});
  open(6);
  EXPECT_EQ(shut_, (std::vector<NetSocket>{2, 3, 4}));
  open(7);
  open(8);
  EXPECT_EQ(shut_, (std::vector<NetSocket>{2, 3, 4, 5, 1}));
  // A closed connection is neither counted nor shut.
  guard_->closed(id(6));
  open(9);
  EXPECT_EQ(shut_.size(), 5u);
  open(10);
  EXPECT_EQ(shut_, (std::vector<NetSocket>{2, 3, 4, 5, 1, 7}));
  EXPECT_EQ(counters_.evicted.value(), 6u);
  EXPECT_EQ(counters_.overdue.value(), 0u);
}

TEST_F(ConnectionGuardTest, EachNetworkHoldsItsCapAtOnce) {
  guard(100, 2);
  EXPECT_TRUE(guard_->admits("10.0.0.0/24"));
  open(1, "10.0.0.0/24");
  open(2, "10.0.0.0/24");
  EXPECT_FALSE(guard_->admits("10.0.0.0/24"));
  EXPECT_TRUE(guard_->admits("10.0.1.0/24"));
  // Evicted or cut off, a connection counts until it is closed.
  guard_->disarm(id(1));
  now_ += kDeadline;
  guard_->closeOverdue();
  EXPECT_FALSE(guard_->admits("10.0.0.0/24"));
  guard_->closed(id(2));
  EXPECT_TRUE(guard_->admits("10.0.0.0/24"));
  // Unknown connections (never opened, or closed twice) change nothing.
  guard_->closed(id(2));
  guard_->closed(id(30));
  open(3, "10.0.0.0/24");
  EXPECT_FALSE(guard_->admits("10.0.0.0/24"));
  EXPECT_EQ(counters_.refused.value(), 3u);
}

TEST_F(ConnectionGuardTest, NothingIsShutOnceStopped) {
  guard(1);
  open(1);
  guard_->stop();
  open(2);
  now_ += kDeadline * 2;
  guard_->closeOverdue();
  EXPECT_TRUE(shut_.empty());
}

}  // namespace
}  // namespace dravel
