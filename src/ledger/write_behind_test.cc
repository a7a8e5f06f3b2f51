/*
 * Drives WriteBehind against a fake store to pin down how queued changes become batches, when
 * callers wait, and what a failed write keeps for later. FakeSink can stop the writer thread
 * inside a commit while the test queues more, so what lands in the next batch does not depend on
 * timing. For that a test holds the sink, waits until a write is inside, queues, lets go, and
 * flushes before it reads the recorded batches. The last test uses neither sink nor thread: it
 * merges pairs of PendingChange values directly.
 */
#include "ledger/write_behind.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dravel {
namespace {

// A store that records what it was given, can hold a write until let go,
// and fails the writes it is told to.
class FakeSink final : public BatchSink {
 public:
  struct Written {
    std::vector<std::string> paths;
    std::vector<std::int64_t> requests;
  };

  // Records the batch before it waits, so once waitInside() returns the contents of that batch are
  // settled and anything queued afterwards must go into a later one.
  Error write(const WriteBatch& batch, std::size_t* written) override {
    std::unique_lock lock(mu_);
    events_.push_back("write");
    Written w;
    for (const WriteBatch::Entry* e : batch.changes) w.paths.push_back(e->first);
    w.requests = batch.appliedRequests;
    batches_.push_back(w);
    inside_ = true;
    changed_.notify_all();
    // Waiting releases mu_, which lets the test call letGo() or batches() in the meantime. When
    // nothing is held the lock is not released here, so no other thread sees inside_ as true.
    changed_.wait(lock, [&] { return !holding_; });
    inside_ = false;
    // Each failing write uses up one entry, in order; once the list is empty, writes succeed
    // again.
    if (failures_.empty()) {
      *written = batch.changes.size();
      return Error();
    }
    *written = failures_.front();
    failures_.erase(failures_.begin());
    return Error::msg("disk full");
  }
  bool reachable() const override { return true; }

  void hook() {
    std::lock_guard lock(mu_);
    events_.push_back("hook");
  }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Needs hold() first: a write that is not held sets inside_ back to false before it gives up
  // mu_, and this would wait on.
  void waitInside() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return inside_; });
  }
  void letGo() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  // The next writes fail, each having written this many changes.
  void failNext(std::vector<std::size_t> written) {
    std::lock_guard lock(mu_);
    failures_ = std::move(written);
  }
  std::vector<Written> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool inside_ = false;
  std::vector<std::size_t> failures_;
  // Holds attempts, not successes: a failed write is listed with all its paths, however few it
  // reported as written.
  std::vector<Written> batches_;
  std::vector<std::string> events_;
};

// The hook keeps the raw pointer, so the sink must outlive the WriteBehind; the tests declare it
// first, and it is therefore destroyed last. Tests that make a write fail raise both delays to an
// hour, so that no timed retry adds a batch.
WriteBehindOptions optionsFor(FakeSink* sink) {
  WriteBehindOptions o;
  o.retryFirst = std::chrono::milliseconds(1);
  o.retryCap = std::chrono::milliseconds(2);
  o.beforeCommit = [sink] { sink->hook(); };
  return o;
}

TEST(WriteBehindTest, EachCommitFollowsTheHookAndAFlushWaitsForIt) {
  FakeSink sink;
  WriteBehind w(&sink, optionsFor(&sink));
  // Queued before the writer runs: one batch.
  w.queue("/in/b");
  w.queue("/in/a");
  w.queue("/in/b");  // one entry per path
  w.start();
  ASSERT_TRUE(w.flush().ok());
  const auto batches = sink.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].paths, (std::vector<std::string>{"/in/a", "/in/b"}));
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"hook", "write"}));
  // Nothing queued: a flush commits nothing and calls no hook.
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(sink.events().size(), 2u);
}

TEST(WriteBehindTest, ABatchIsWhatArrivedWhileThePreviousCommitRan) {
  FakeSink sink;
  WriteBehind w(&sink, optionsFor(&sink));
  // Held before the writer starts, so the first commit is caught however soon it begins.
  sink.hold();
  w.start();
  w.queue("/in/a");
  sink.waitInside();  // the first commit is under way
  w.queue("/in/c");
  w.queue("/in/b");
  w.queue("/in/c");
  sink.letGo();
  ASSERT_TRUE(w.flush().ok());
  const auto batches = sink.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].paths, std::vector<std::string>{"/in/a"});
  EXPECT_EQ(batches[1].paths, (std::vector<std::string>{"/in/b", "/in/c"}));  // ascending
}

TEST(WriteBehindTest, ACallerWaitsOnceTheWindowIsFullSoNoBatchIsLarger) {
  for (const bool holding : {false, true}) {
    SCOPED_TRACE(holding ? "commits held" : "commits free");
    FakeSink sink;
    WriteBehindOptions options = optionsFor(&sink);
    options.windowPaths = 4;
    WriteBehind w(&sink, options);
    if (holding) sink.hold();
    w.start();
    // The caller queues faster than the store commits: it waits for the
    // writer each time four paths are queued.
    std::thread caller([&] {
      // The names run from /in/f100 to /in/f139, forty different paths, so no two merge and the
      // count at the end shows that none was lost.
      for (int i = 0; i < 40; ++i) w.queue("/in/f" + std::to_string(100 + i));
    });
    // A hold() straight after letGo() can catch the same write before it wakes, so four rounds may
    // cover fewer than four batches. The final letGo() ends the holding for good; without it
    // join() could wait for ever.
    if (holding) {
      for (int i = 0; i < 4; ++i) {
        sink.waitInside();
        sink.letGo();
        sink.hold();
      }
      sink.letGo();
    }
    caller.join();
    ASSERT_TRUE(w.flush().ok());
    std::set<std::string> written;
    for (const FakeSink::Written& b : sink.batches()) {
      EXPECT_LE(b.paths.size(), 4u);
      written.insert(b.paths.begin(), b.paths.end());
    }
    EXPECT_EQ(written.size(), 40u);
  }
}

TEST(WriteBehindTest, WhileWritesFailTheWindowHoldsNobodyBack) {
  FakeSink sink;
  WriteBehindOptions options = optionsFor(&sink);
  options.retryFirst = options.retryCap = std::chrono::hours(1);
  options.windowPaths = 2;
  WriteBehind w(&sink, options);
  sink.failNext({0});
  w.start();
  w.queue("/in/a");
  ASSERT_FALSE(w.flush().ok());
  // Retries wait an hour: a caller that waited for the writer would hang.
  for (int i = 0; i < 20; ++i) w.queue("/in/f" + std::to_string(i));
  ASSERT_TRUE(w.flush().ok());
  const auto batches = sink.batches();
  ASSERT_EQ(batches.size(), 2u);
  // /in/a, kept from the failed write, and the twenty new paths, in one batch although the window
  // is 2.
  EXPECT_EQ(batches[1].paths.size(), 21u);
}

TEST(WriteBehindTest, WhatAFailedWriteKeptBackIsWrittenLaterWithItsRequests) {
  FakeSink sink;
  // Retries wait for ever: only a flush makes an attempt after a failure.
  WriteBehindOptions options = optionsFor(&sink);
  options.retryFirst = options.retryCap = std::chrono::hours(1);
  WriteBehind w(&sink, options);
  w.start();
  // The first attempt writes nothing (the requests stay too), the second
  // only its first change.
  sink.failNext({0, 1});
  // Keeps the first attempt to /in/a alone: /in/b is queued while that batch is already with the
  // sink.
  sink.hold();
  w.queue("/in/a", {}, 7);
  sink.waitInside();
  w.queue("/in/b");
  sink.letGo();
  std::size_t unwritten = 0;
  const Error first = w.flush(&unwritten);
  EXPECT_FALSE(first.ok());
  EXPECT_EQ(first.text(), "disk full");
  EXPECT_EQ(unwritten, 1u);  // /in/b: the flush's attempt wrote /in/a
  EXPECT_TRUE(w.flush(&unwritten).ok());
  EXPECT_EQ(unwritten, 0u);
  const auto batches = sink.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].paths, std::vector<std::string>{"/in/a"});
  EXPECT_EQ(batches[0].requests, std::vector<std::int64_t>{7});
  // Kept whole: the failed first change carried the requests.
  EXPECT_EQ(batches[1].requests, std::vector<std::int64_t>{7});
  EXPECT_EQ(batches[1].paths, (std::vector<std::string>{"/in/a", "/in/b"}));
  EXPECT_EQ(batches[2].paths, std::vector<std::string>{"/in/b"});
  EXPECT_TRUE(batches[2].requests.empty());  // written with /in/a
}

PendingChange stored(std::int64_t rule) {
  PendingChange c;
  c.claimedPart().record = LedgerRecord{};
  c.claimedPart().ruleWrites[rule] = RuleState{};
  return c;
}
PendingChange erased() {
  PendingChange c;
  c.erase = true;
  return c;
}
PendingChange pruned() {
  PendingChange c;
  c.prunedSince = std::chrono::steady_clock::now();
  return c;
}
PendingChange released(std::int64_t rule) {
  PendingChange c;
  c.claimedPart().releases.insert(rule);
  return c;
}

// In each row the newer change is absorbed into the queued one, and the remaining columns are what
// is left. For stored(1) then released(1) the write of rule 1 stays and the release disappears,
// and the reverse order ends the same way; released(2) after stored(1) keeps both, as the rules
// differ.
TEST(WriteBehindTest, ANewerChangeOfAPathTakesInTheQueuedOne) {
  struct Case {
    const char* name;
    std::function<PendingChange()> queued, newer;
    bool erase, pruned, record;
    std::set<std::int64_t> writes, releases;
  };
  const Case cases[] = {
      {"erase after a store", [] { return stored(1); }, erased, true, false, false, {}, {}},
      {"store after an erase", erased, [] { return stored(1); }, false, false, true, {1}, {}},
      {"store after a prune", pruned, [] { return stored(1); }, false, false, true, {1}, {}},
      {"prune after a store", [] { return stored(1); }, pruned, false, false, true, {1}, {}},
      {"release after a store",
       [] { return stored(1); },
       [] { return released(2); },
       false,
       false,
       true,
       {1},
       {2}},
      {"release of a rule written",
       [] { return stored(1); },
       [] { return released(1); },
       false,
       false,
       true,
       {1},
       {}},
      {"release after an erase", erased, [] { return released(2); }, true, false, false, {}, {}},
      {"store after a release",
       [] { return released(1); },
       [] { return stored(1); },
       false,
       false,
       true,
       {1},
       {}},
  };
  for (const Case& c : cases) {
    PendingChange q = c.queued();
    q.absorb(c.newer());
    EXPECT_EQ(q.erase, c.erase) << c.name;
    EXPECT_EQ(q.prunedSince.has_value(), c.pruned) << c.name;
    // A null claimed part counts as no record, no rule writes and no releases.
    const bool record = q.claimed != nullptr && q.claimed->record.has_value();
    EXPECT_EQ(record, c.record) << c.name;
    std::set<std::int64_t> writes, releases;
    if (q.claimed != nullptr) {
      for (const auto& [k, s] : q.claimed->ruleWrites) writes.insert(k);
      releases = q.claimed->releases;
    }
    EXPECT_EQ(writes, c.writes) << c.name;
    EXPECT_EQ(releases, c.releases) << c.name;
  }
}

}  // namespace
}  // namespace dravel
