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
      tickMark_(std::make_shared<const ScanGroup>()),
      syncMark_(std::make_shared<const ScanGroup>()),
      thread_([this] { run(); }) {}

StatSaveTask::~StatSaveTask() { stop(); }

void StatSaveTask::putMark(const std::shared_ptr<const ScanGroup>& mark) {
  processingItem item;
  item.scangroup = mark;
  queue_.put(std::move(item));
}

void StatSaveTask::tick() {
  putMark(tickMark_);
  // Taken only once the tick is dealt with: the task does one thing at a time.
  putMark(syncMark_);
}

void StatSaveTask::stop() {
  if (stopped_.exchange(true)) return;
  putMark(stopMark_);
  thread_.join();
}

void StatSaveTask::run() {
  using Clock = std::chrono::steady_clock;
  const bool ticker = period_ > std::chrono::nanoseconds::zero();
  const Clock::time_point start = Clock::now();
  // Ticks come at start + k * period. A tick that falls while the task is
  // busy waits for it; the ones after it are dropped.
  Clock::time_point nextTick = start + period_;
  std::int64_t counted = 0;  // items counted since the last save

  const auto onTick = [&] {
    if (counted == 0) return;
    // Whatever the outcome: a failed save waits for the next item.
    store_->save(store_->ConfigName);
    saves_.fetch_add(1);
    counted = 0;
  };

  for (;;) {
    std::optional<processingItem> item;
    if (ticker) {
      const Clock::time_point now = Clock::now();
      if (now >= nextTick) {
        nextTick = start + period_ * ((now - start) / period_ + 1);
        onTick();
        continue;
      }
      item = queue_.takeFor(nextTick - now);
      if (!item) continue;
    } else {
      item = queue_.take();
    }
    if (item->scangroup == stopMark_) return;
    if (item->scangroup == tickMark_) {
      onTick();
      continue;
    }
    if (item->scangroup == syncMark_) continue;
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
