#include "ledger/write_behind.h"

#include <algorithm>

#include "base/backoff.h"
#include "metrics/alert_feed.h"
#include "metrics/service_metrics.h"

namespace dravel {

using SteadyClock = std::chrono::steady_clock;

void PendingChange::absorb(PendingChange newer) {
  const bool intentsChanged = intents || newer.intents;
  absorbRecord(std::move(newer));
  intents = intentsChanged;
}

void PendingChange::absorbRecord(PendingChange newer) {
  if (newer.erase) {
    *this = std::move(newer);
  } else if (newer.claimed != nullptr && newer.claimed->record) {
    // A store after an erase or a prune is of a newcomer at the path.
    erase = false;
    prunedSince.reset();
    Claimed& mine = claimedPart();
    Claimed& theirs = *newer.claimed;
    mine.record = std::move(theirs.record);
    for (auto& [k, s] : theirs.ruleWrites) mine.ruleWrites[k] = std::move(s);
    mine.releases.insert(theirs.releases.begin(), theirs.releases.end());
    mine.owes.insert(theirs.owes.begin(), theirs.owes.end());
    for (auto& [k, h] : theirs.stamps) mine.stamps[k] = std::move(h);
  } else if (!newer.prunedSince && !erase && newer.claimed != nullptr) {
    // A prune after a queued change leaves the change; releases after an
    // erase have nothing left to release.
    claimedPart().releases.insert(newer.claimed->releases.begin(), newer.claimed->releases.end());
    for (auto& [k, h] : newer.claimed->stamps) claimedPart().stamps[k] = std::move(h);
  }
  if (claimed == nullptr) return;
  for (const auto& [k, s] : claimed->ruleWrites) {
    claimed->releases.erase(k);
    claimed->owes.erase(k);
  }
}

WriteBehind::WriteBehind(BatchSink* sink, WriteBehindOptions options)
    : sink_(sink), options_(std::move(options)) {}

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  taken_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void WriteBehind::start() {
  writer_ = std::thread([this] { run(); });
}

void WriteBehind::put(std::string path, PendingChange change) {
  // try_emplace leaves `change` as it was when the path is queued already.
  auto [it, added] = queued_.try_emplace(std::move(path), std::move(change));
  if (!added) it->second.absorb(std::move(change));
}

bool WriteBehind::windowFull() const {
  return options_.windowPaths != 0 && queued_.size() >= options_.windowPaths && !stop_ &&
         failures_ == 0 && sink_->reachable();
}

void WriteBehind::queue(std::string path, PendingChange change,
                        std::optional<std::int64_t> appliedRequest) {
  std::unique_lock lock(mu_);
  bool wake = queued_.empty() || options_.gather == SteadyClock::duration::zero();
  if (appliedRequest) applied_.push_back(*appliedRequest);
  put(std::move(path), std::move(change));
  wake = wake || queued_.size() == options_.gatherPaths;
  if (wake) wake_.notify_one();
  // The change is queued whatever happens: waiting here only keeps the
  // caller from doing more work than a crash may repeat. Polled now and
  // then: the store does not tell when it becomes unreachable.
  while (windowFull()) taken_.wait_for(lock, std::chrono::milliseconds(200));
}

void WriteBehind::appendHistory(HistoryEvent event) {
  std::lock_guard lock(mu_);
  if (history_.size() >= options_.historyQueueMax) {
    ++historyDropped_;
    serviceMetrics().historyDropped.add();
    return;
  }
  const bool wake = history_.empty();
  history_.push_back(std::move(event));
  if (wake) wake_.notify_one();
}

void WriteBehind::appendHistory(std::vector<HistoryEvent> events) {
  std::lock_guard lock(mu_);
  const bool wake = history_.empty();
  for (HistoryEvent& e : events) {
    if (history_.size() >= options_.historyQueueMax) {
      ++historyDropped_;
      serviceMetrics().historyDropped.add();
      continue;
    }
    history_.push_back(std::move(e));
  }
  if (wake && !history_.empty()) wake_.notify_one();
}

std::uint64_t WriteBehind::historyDropped() const {
  std::lock_guard lock(mu_);
  return historyDropped_;
}

Error WriteBehind::flush(std::size_t* unwritten) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = ++flushWanted_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flushDone_ >= ticket; });
  if (unwritten != nullptr) *unwritten = flushResult_.ok() ? 0 : flushUnwritten_;
  return flushResult_;
}

void WriteBehind::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] {
      return stop_ || flushWanted_ != flushDone_ || !queued_.empty() || !history_.empty();
    });
    // Gather until the batch is due, unless a flush or the stop asks now.
    while (!stop_ && flushWanted_ == flushDone_) {
      const auto now = SteadyClock::now();
      if (now < retryAt_) {
        wake_.wait_until(lock, retryAt_);
        continue;
      }
      if (!sink_->reachable()) {
        // Polled: the store does not tell when it is back.
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        continue;
      }
      // At most one batch per `gather`: a change after a quiet spell goes
      // at once, a stream of them in batches `gather` apart.
      // History alone waits longer: it rides with the next record change,
      // or goes on its own at most once per historyGather.
      if (queued_.empty() && applied_.empty()) {
        const auto due = lastTakenAt_ + std::max(options_.gather, options_.historyGather);
        if (now >= due) break;
        wake_.wait_until(lock, due);
        continue;
      }
      const auto due = lastTakenAt_ + options_.gather;
      if (queued_.size() >= options_.gatherPaths || now >= due) break;
      wake_.wait_until(lock, due);
    }
    const std::uint64_t serving = flushWanted_;
    const bool stopping = stop_;
    std::unordered_map<std::string, PendingChange> taken;
    taken.swap(queued_);
    WriteBatch batch;
    batch.appliedRequests.swap(applied_);
    batch.history.swap(history_);
    if (!taken.empty() || !batch.history.empty()) lastTakenAt_ = SteadyClock::now();
    lock.unlock();
    taken_.notify_all();

    batch.changes.reserve(taken.size());
    for (auto& entry : taken) batch.changes.push_back(&entry);
    std::sort(
        batch.changes.begin(), batch.changes.end(),
        [](const WriteBatch::Entry* a, const WriteBatch::Entry* b) { return a->first < b->first; });

    std::size_t written = 0;
    if (!batch.changes.empty() && options_.beforeCommit) options_.beforeCommit();
    const Error err =
        batch.changes.empty() && batch.appliedRequests.empty() && batch.history.empty()
            ? Error()
            : sink_->write(batch, &written);
    // The alerts watch whether commits go through.
    if (!batch.changes.empty() || !batch.appliedRequests.empty())
      noteLedgerWrite(err.ok(), err.text());

    lock.lock();
    if (err.ok()) {
      failures_ = 0;
    } else {
      // Kept for the next attempt: newer changes of a path win.
      for (std::size_t i = written; i < batch.changes.size(); ++i) {
        const std::string& path = batch.changes[i]->first;
        PendingChange& change = batch.changes[i]->second;
        auto [it, added] = queued_.try_emplace(path);
        if (added) {
          it->second = std::move(change);
        } else {
          PendingChange newer = std::move(it->second);
          it->second = std::move(change);
          it->second.absorb(std::move(newer));
        }
      }
      // The first change carries the requests: kept unless it was written.
      if (written == 0) {
        applied_.insert(applied_.begin(), batch.appliedRequests.begin(),
                        batch.appliedRequests.end());
        // Older first, within the queue's bound.
        const std::size_t room = options_.historyQueueMax > history_.size()
                                     ? options_.historyQueueMax - history_.size()
                                     : 0;
        const std::size_t kept = std::min(room, batch.history.size());
        historyDropped_ += batch.history.size() - kept;
        serviceMetrics().historyDropped.add(batch.history.size() - kept);
        history_.insert(
            history_.begin(), std::make_move_iterator(batch.history.begin()),
            std::make_move_iterator(batch.history.begin() + static_cast<std::ptrdiff_t>(kept)));
      }
      ++failures_;
      retryAt_ =
          SteadyClock::now() + doublingDelay(options_.retryFirst, failures_, options_.retryCap);
    }
    // Callers waiting on a full window while writes fail go on.
    if (!err.ok()) taken_.notify_all();
    if (serving != flushDone_) {
      flushDone_ = serving;
      flushResult_ = err;
      flushUnwritten_ = queued_.size();
      flushed_.notify_all();
    }
    // At the stop the last attempt has been made: what failed is lost to
    // the store, like a crash, and was reported.
    if (stopping) break;
  }
}

}  // namespace dravel
