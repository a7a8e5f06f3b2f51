/*
 * Events and queries take separate paths: recorded events are stamped, counted and handed to the
 * writer's queue, while queries read the store through a connection opened at first use. An event
 * still queued is therefore not yet there for a query to find. Recording does not take mu_, so a
 * long query does not hold it up.
 */
#include "ledger/stored_history.h"

#include <atomic>
#include <mutex>

#include "metrics/service_metrics.h"

namespace dravel {
namespace {

class StoredHistory final : public History {
 public:
  StoredHistory(WriteBehind* writer, LedgerStore* store, std::string instance)
      : writer_(writer), store_(store), instance_(std::move(instance)) {}

  void record(HistoryEvent event) override {
    if (event.instance.empty()) event.instance = instance_;
    events_.fetch_add(1, std::memory_order_relaxed);
    serviceMetrics().historyEvents.add();
    writer_->appendHistory(std::move(event));
  }

  void recordAll(std::vector<HistoryEvent> events) override {
    for (HistoryEvent& e : events) {
      if (e.instance.empty()) e.instance = instance_;
    }
    // Counted before the writer applies its queue bound, so events it drops are included: 5
    // recorded with room for 3 adds 5 here and 2 to dropped.
    events_.fetch_add(events.size(), std::memory_order_relaxed);
    serviceMetrics().historyEvents.add(events.size());
    writer_->appendHistory(std::move(events));
  }

  Error query(const HistoryQuery& q, HistoryPage* out) const override {
    return withReader([&](const HistoryReader& r) { return r.query(q, out); });
  }

  Error files(const HistoryQuery& q, std::size_t offset, HistoryFilePage* out) const override {
    return withReader([&](const HistoryReader& r) { return r.files(q, offset, out); });
  }

  HistoryCounters counters() const override {
    // Three separate reads, not one snapshot: events recorded meanwhile may show in one count and
    // not yet in another.
    HistoryCounters c;
    c.events = events_.load(std::memory_order_relaxed);
    c.pruned = store_->historyPruned();
    c.dropped = writer_->historyDropped();
    return c;
  }

  std::uint64_t bytesUsed() const override { return store_->historyBytes(); }

 private:
  template <class Body>
  Error withReader(Body body) const {
    // Held while body runs, so queries go one at a time and none can reset the reader another is
    // using.
    std::lock_guard lock(mu_);
    if (reader_ == nullptr) {
      if (Error e = store_->openHistoryReader(&reader_); !e.ok()) return e;
    }
    Error err = body(*reader_);
    // Opened again at the next query: the store may have been written anew.
    if (!err.ok()) reader_.reset();
    return err;
  }

  WriteBehind* const writer_;
  LedgerStore* const store_;
  const std::string instance_;
  std::atomic<std::uint64_t> events_{0};
  mutable std::mutex mu_;
  mutable std::unique_ptr<HistoryReader> reader_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<History> newStoredHistory(WriteBehind* writer, LedgerStore* store,
                                          std::string instance) {
  return std::make_unique<StoredHistory>(writer, store, std::move(instance));
}

}  // namespace dravel
