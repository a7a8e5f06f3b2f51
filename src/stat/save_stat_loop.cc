#include <mutex>
#include <vector>

#include "logging/logger.h"
#include "stat/stat.h"

namespace dravel {

StatSaveTask::StatSaveTask(DravelStat* store, std::chrono::nanoseconds period, Moment (*clock)())
    : store_(store),
      period_(period),
      clock_(clock),
      stopMark_(std::make_shared<const ScanGroup>()),
      thread_([this] { run(); }) {}

StatSaveTask::~StatSaveTask() { stop(); }

void StatSaveTask::stop() {
  if (stopped_.exchange(true)) return;
  processingItem mark;
  mark.scangroup = stopMark_;
  queue_.put(std::move(mark));
  thread_.join();
}

void StatSaveTask::run() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Ticks come at start + k * period. A tick that falls while the task is
  // busy waits for it; the ones after it are dropped.
  Clock::time_point nextTick = start + period_;
  std::int64_t counted = 0;  // items counted since the last save
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= nextTick) {
      nextTick = start + period_ * ((now - start) / period_ + 1);
      if (counted > 0) {
        // Whatever the outcome: a failed save waits for the next item.
        store_->save(store_->ConfigName);
        counted = 0;
      }
      continue;
    }
    std::optional<processingItem> item = queue_.takeFor(nextTick - now);
    if (!item) continue;
    if (item->scangroup == stopMark_) return;
    log.infow("Статистика", "size", item->size, "path", item->fullSrcFilePath);
    store_->update(item->fullSrcFilePath, item->size, clock_());
    ++counted;
  }
}

BoundedQueue<processingItem>* SaveStatLoop(DravelStat* store, std::chrono::nanoseconds period) {
  // The task lives as long as the process; it is kept reachable here and
  // never destroyed, so its thread may run until the process ends.
  static std::mutex mu;
  static auto* tasks = new std::vector<StatSaveTask*>;
  auto* task = new StatSaveTask(store, period);
  std::lock_guard lock(mu);
  tasks->push_back(task);
  return task->queue();
}

}  // namespace dravel
