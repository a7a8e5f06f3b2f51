#include "pipeline/directory_slots.h"

#include <algorithm>
#include <utility>

#include "metrics/service_metrics.h"

namespace dravel {

std::int64_t dirWorkersFor(std::int64_t configured, bool moves) {
  if (configured > 0) return configured;
  return moves ? kDefaultDirMoves : kDefaultDirCopies;
}

DirectorySlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), dir_(std::move(other.dir_)) {}

DirectorySlots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->release(dir_);
}

DirectorySlots::Slot DirectorySlots::take(const std::string& dir, std::int64_t limit) {
  limit = std::max<std::int64_t>(limit, 1);
  std::unique_lock lock(mu_);
  // The entry stays while a slot of it is held or waited for, so `use`
  // stays valid across the waits.
  Use& use = held_[dir];
  if (use.held < limit && use.starving == 0) {
    ++use.held;
    return Slot(this, dir);
  }
  serviceMetrics().dirWorkerWaits.add(1);
  // A slot freed is taken again at once by the worker that freed it, when
  // its next file goes to the same directory: no worker is woken for each
  // file. A worker that waited its patience out is let in first.
  ++use.waiting;
  bool starving = false;
  while (use.held >= limit || (!starving && use.starving > 0)) {
    if (starving) {
      use.freed.wait(lock);
    } else if (use.freed.wait_for(lock, kSlotPatience) == std::cv_status::timeout) {
      starving = true;
      ++use.starving;
    }
  }
  if (starving) --use.starving;
  --use.waiting;
  ++use.held;
  return Slot(this, dir);
}

std::int64_t DirectorySlots::heldFor(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = held_.find(dir);
  return it == held_.end() ? 0 : it->second.held;
}

void DirectorySlots::release(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = held_.find(dir);
  if (it == held_.end()) return;
  Use& use = it->second;
  --use.held;
  // Under the mutex: the entry, and its condition variable, may go as soon
  // as it is released.
  if (use.starving > 0) {
    use.freed.notify_all();  // the starving among them go first
  } else if (use.held == 0 && use.waiting > 0) {
    // Nobody took it again: one waiting worker goes on, and wakes the next
    // when it is done.
    use.freed.notify_one();
  } else if (use.held == 0) {
    held_.erase(it);
  }
}

DirectorySlots& destinationSlots() {
  static DirectorySlots* const slots = new DirectorySlots;  // lives as long as the workers
  return *slots;
}

}  // namespace dravel
