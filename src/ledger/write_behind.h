// Write-behind for a persistent ledger: changes are queued by path and one
// writer thread hands them to the store in batches (group commit), each
// batch after the hook that must run before a commit. Flush tickets let a
// caller wait until everything queued before it was attempted; a failed
// batch stays queued and is tried again after a doubling delay.
//
// What is acknowledged: a change is durable once a batch holding it was
// written; a crash loses at most what was still queued or being written.
// The window is bounded by time (`gather`) and by work: while the store
// writes well, a caller that finds `windowPaths` paths queued waits until
// the writer takes the queue. Losing a change means a file may be delivered
// again after a restart, never that one is skipped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ledger/history.h"
#include "ledger/ledger.h"

namespace dravel {

// What is queued for one path. A store that keeps every record in the
// memory table writes the path as the table holds it when the batch goes,
// and needs nothing here but the path; a shared store writes what the
// change says.
struct PendingChange {
  // What a shared store writes of a record this instance stored.
  struct Claimed {
    std::optional<LedgerRecord> record;            // stored
    std::map<std::int64_t, RuleState> ruleWrites;  // outcomes of the rules this instance claimed
    std::set<std::int64_t> releases;               // claimed rules without an outcome
    std::set<std::int64_t> owes;                   // rules whose claim could not be asked
    // Released rules whose claim was granted for this content, which the
    // row then names: a claim taken ahead of the file's look names none.
    std::map<std::int64_t, std::string> stamps;
  };

  bool erase = false;  // the record is gone
  // The path's command intents changed: the store writes them as the memory
  // table holds them (a path without a record has none left).
  bool intents = false;
  // Pruned by a listing begun then: the store removes the record unless it
  // was stored since.
  std::optional<std::chrono::steady_clock::time_point> prunedSince;
  // Null unless a shared store needs it: a change queued on every store of
  // a file stays small.
  std::unique_ptr<Claimed> claimed;

  Claimed& claimedPart() {
    if (claimed == nullptr) claimed = std::make_unique<Claimed>();
    return *claimed;
  }
  // Takes in a newer change of the same path.
  void absorb(PendingChange newer);

 private:
  void absorbRecord(PendingChange newer);
};

// One batch, paths ascending (neighbouring keys make a B-tree's work
// cheaper), with the redelivery requests applied meanwhile.
struct WriteBatch {
  using Entry = std::pair<const std::string, PendingChange>;
  std::vector<Entry*> changes;  // owned by the writer for the batch's time
  std::vector<std::int64_t> appliedRequests;
  // History events recorded meanwhile, oldest first: written in the first
  // transaction, like the requests.
  std::vector<HistoryEvent> history;
};

// Where batches go: the store's write side.
class BatchSink {
 public:
  virtual ~BatchSink() = default;
  // Writes `batch`; on an error *written tells how many of its changes
  // (from the first) were written anyway, and the requests count as written
  // with the first change. Reports its own failures.
  virtual Error write(const WriteBatch& batch, std::size_t* written) = 0;
  // False while the store is known to be unreachable: batches wait, but for
  // a flush or the stop, which get one attempt.
  virtual bool reachable() const = 0;
};

struct WriteBehindOptions {
  // A batch is due once the previous one was taken this long ago (at once
  // after a quiet spell) or `gatherPaths` paths are queued; zero: a batch is
  // whatever arrived while the previous one was written.
  std::chrono::steady_clock::duration gather{};
  std::size_t gatherPaths = 0;
  // After failures in a row the next attempt waits doublingDelay of these.
  std::chrono::steady_clock::duration retryFirst = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration retryCap = std::chrono::seconds(10);
  std::function<void()> beforeCommit;  // see LedgerOpenOptions
  // The bound of what a crash may lose (see above); zero: none. Not applied
  // while writes fail or the store is unreachable: deliveries then go on,
  // their changes kept queued.
  std::size_t windowPaths = 0;
  // History events with no record change to ride with go at most this
  // often; beyond historyQueueMax waiting they are dropped (counted).
  std::chrono::steady_clock::duration historyGather = std::chrono::seconds(1);
  std::size_t historyQueueMax = 100000;
};

class WriteBehind {
 public:
  WriteBehind(BatchSink* sink, WriteBehindOptions options);
  // Stops the writer after one last attempt at what is queued: what fails
  // then is lost to the store, like at a crash, and was reported.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  void start();

  // Queues a change of `path`; `appliedRequest`: a redelivery request to
  // delete with it.
  void queue(std::string path, PendingChange change = {},
             std::optional<std::int64_t> appliedRequest = std::nullopt);

  // Queues a history event for the next batch. Never waits: beyond
  // `historyQueueMax` events waiting (the store slow or unreachable) the
  // event is dropped and counted.
  void appendHistory(HistoryEvent event);
  void appendHistory(std::vector<HistoryEvent> events);
  std::uint64_t historyDropped() const;

  // Waits until everything queued before the call was attempted; the
  // attempt's result. On an error *unwritten, when given, is how many paths
  // had changes still queued after it.
  Error flush(std::size_t* unwritten = nullptr);

 private:
  void run();
  // REQUIRES: mu_ held.
  void put(std::string path, PendingChange change);
  // REQUIRES: mu_ held. True while a caller must wait for the writer to take
  // the queue.
  bool windowFull() const;

  BatchSink* const sink_;
  const WriteBehindOptions options_;

  mutable std::mutex mu_;            // never held while the sink writes or the hook runs
  std::condition_variable wake_;     // for the writer
  std::condition_variable flushed_;  // for flush()
  std::condition_variable taken_;    // for callers waiting on a full window
  // One entry per path at most; the memory table holds every record anyway.
  // Hashed, not ordered: the callers' side stays cheap, and the writer sorts
  // a batch once it has taken it.
  std::unordered_map<std::string, PendingChange> queued_;  // guarded by mu_
  std::vector<std::int64_t> applied_;                      // guarded by mu_
  std::vector<HistoryEvent> history_;                      // guarded by mu_
  std::uint64_t historyDropped_ = 0;                       // guarded by mu_
  std::chrono::steady_clock::time_point lastTakenAt_;      // guarded by mu_
  std::chrono::steady_clock::time_point retryAt_;          // guarded by mu_
  std::int64_t failures_ = 0;                              // guarded by mu_: in a row
  std::uint64_t flushWanted_ = 0;                          // guarded by mu_
  std::uint64_t flushDone_ = 0;                            // guarded by mu_
  Error flushResult_;               // guarded by mu_: of the attempt that served flushDone_
  std::size_t flushUnwritten_ = 0;  // guarded by mu_: queued after that attempt, if it failed
  bool stop_ = false;               // guarded by mu_
  std::thread writer_;
};

}  // namespace dravel
