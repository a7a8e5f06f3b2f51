#include <mutex>
#include <vector>

#include "logging/logger.h"
#include "stat/stat.h"

namespace dravel {

StatSaveTask::StatSaveTask(DravelStat* store, std::chrono::nanoseconds period, Moment (*clock)())
    : store_(store), period_(period), clock_(clock) {
  if (period_ > std::chrono::nanoseconds::zero()) ticker_ = std::thread([this] { runTicker(); });
}

StatSaveTask::~StatSaveTask() { stop(); }

void StatSaveTask::put(const processingItem& item) {
  // The record needs nothing of the task's, and a sender may end up writing
  // other threads' lines too: that must not hold up the task. It joins what
  // the sender holds back; the save below writes all of it before stat.json
  // counts the item.
  log.infow("Статистика", "size", item.size, "path", item.fullSrcFilePath);
  log.writeHeld();
  std::lock_guard lock(mu_);
  store_->update(item.fullSrcFilePath, item.size, clock_());
  ++counted_;
}

void StatSaveTask::tick() {
  std::lock_guard lock(mu_);
  if (counted_ == 0) return;
  // The log has every counted item's records before stat.json counts it.
  log.flush();
  // Whatever the outcome: a failed save waits for the next item.
  store_->save(store_->ConfigName);
  saves_.fetch_add(1);
  counted_ = 0;
}

void StatSaveTask::stop() {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void StatSaveTask::runTicker() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Ticks come at start + k * period. A tick that falls while the task is
  // busy waits for it (on the lock); the ones after it are dropped.
  Clock::time_point nextTick = start + period_;
  std::unique_lock lock(stopMu_);
  for (;;) {
    if (stopCv_.wait_until(lock, nextTick, [this] { return stopped_; })) return;
    lock.unlock();
    tick();
    const Clock::time_point now = Clock::now();
    nextTick = start + period_ * ((now - start) / period_ + 1);
    lock.lock();
  }
}

ItemSink* SaveStatLoop(DravelStat* store, std::chrono::nanoseconds period) {
  // The task lives as long as the process; it is kept reachable here and
  // never destroyed, so its ticker may run until the process ends.
  static std::mutex mu;
  static auto* tasks = new std::vector<StatSaveTask*>;
  auto* task = new StatSaveTask(store, period);
  std::lock_guard lock(mu);
  tasks->push_back(task);
  return task;
}

}  // namespace dravel
