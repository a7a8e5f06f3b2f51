// The history of a ledger kept in memory: a queue of events, oldest first,
// cut from the front by age and size as events arrive.
#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "ledger/history.h"
#include "ledger/history_match.h"
#include "metrics/service_metrics.h"

namespace dravel {
namespace {

// One mutex guards the queue, its byte total, the ids and the counters. Recording appends and then
// prunes; queries walk the queue under the lock and copy out what matches, so a page stays valid
// after its events are pruned.
class MemoryHistory final : public History {
 public:
  explicit MemoryHistory(HistoryLimits limits) : limits_(limits) {}

  void record(HistoryEvent event) override {
    std::lock_guard lock(mu_);
    event.id = ++lastId_;
    // Measured before the move empties the event; prune takes the same measure off again.
    bytes_ += historyEventBytes(event);
    events_.push_back(std::move(event));
    ++counters_.events;
    serviceMetrics().historyEvents.add();
    // Age is counted from the new event's own time, not from the clock. An event larger than
    // maxBytes by itself is removed again at once.
    prune(events_.back().at);
    serviceMetrics().historyBytes.set(static_cast<double>(bytes_));
  }

  Error query(const HistoryQuery& q, HistoryPage* out) const override {
    out->events.clear();
    out->next = 0;
    const std::size_t limit = std::min(q.limit, kHistoryPageMax);
    std::lock_guard lock(mu_);
    auto take = [&](const HistoryEvent& e) {
      if (!historyMatches(q, e)) return true;
      // Stops only on a match beyond a full page, so a continuation is given only when more
      // follows. With limit 2 and three matches, the third sets next to the second's id; with two
      // matches next stays 0.
      if (out->events.size() == limit) {
        out->next = out->events.back().id;
        return false;
      }
      out->events.push_back(e);
      return true;
    };
    if (q.newestFirst) {
      for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        // The continuation is the last id already given, so it is skipped too; 0 starts at the
        // newest event.
        if (q.after != 0 && it->id >= q.after) continue;
        if (!take(*it)) break;
      }
    } else {
      // Ids ascend: the page starts past the continuation.
      auto it = std::upper_bound(events_.begin(), events_.end(), q.after,
                                 [](std::int64_t id, const HistoryEvent& e) { return id < e.id; });
      for (; it != events_.end(); ++it) {
        if (!take(*it)) break;
      }
    }
    return Error();
  }

  Error files(const HistoryQuery& q, std::size_t offset, HistoryFilePage* out) const override {
    std::vector<HistoryFile> all;
    {
      std::lock_guard lock(mu_);
      // The keys are views into the queued events, which stay in place while the lock is held.
      std::unordered_map<std::string_view, std::size_t> at;
      for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
        if (!historyMatches(q, *it)) continue;
        auto [slot, added] = at.try_emplace(it->path, all.size());
        // Walking from the newest, the first event met of a path is its latest and is the one
        // kept; older ones only raise the count.
        if (added) all.push_back(HistoryFile{historyFileId(it->path), it->path, *it, 0});
        ++all[slot->second].events;
      }
    }
    pageOfFiles(std::move(all), std::min(q.limit, kHistoryPageMax), offset, out);
    return Error();
  }

  HistoryCounters counters() const override {
    std::lock_guard lock(mu_);
    return counters_;
  }

  std::uint64_t bytesUsed() const override {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  static void pageOfFiles(std::vector<HistoryFile> all, std::size_t limit, std::size_t offset,
                          HistoryFilePage* out) {
    out->files.clear();
    out->nextOffset = 0;
    for (std::size_t i = offset; i < all.size() && out->files.size() < limit; ++i) {
      out->files.push_back(std::move(all[i]));
    }
    // With five files, limit 2 and offset 2, the next offset is 4; from there one file is left and
    // it is 0. An offset past the end gives an empty page and 0.
    if (offset + out->files.size() < all.size()) out->nextOffset = offset + out->files.size();
  }

  // REQUIRES: mu_ held.
  void prune(WallTime now) {
    const WallTime oldest = now - limits_.maxAge;
    // Looks only at the front: an old event queued behind a younger one waits until that one goes.
    while (!events_.empty() && (bytes_ > limits_.maxBytes || events_.front().at < oldest)) {
      bytes_ -= historyEventBytes(events_.front());
      events_.pop_front();
      ++counters_.pruned;
      serviceMetrics().historyPruned.add();
    }
  }

  const HistoryLimits limits_;
  mutable std::mutex mu_;
  std::deque<HistoryEvent> events_;  // guarded by mu_; ids ascending
  std::uint64_t bytes_ = 0;          // guarded by mu_
  std::int64_t lastId_ = 0;          // guarded by mu_
  HistoryCounters counters_;         // guarded by mu_
};

}  // namespace

std::unique_ptr<History> newMemoryHistory(HistoryLimits limits) {
  return std::make_unique<MemoryHistory>(limits);
}

}  // namespace dravel
