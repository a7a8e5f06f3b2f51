// How many workers copy or move into one destination directory at once.
// The kernel serializes changes to one directory (a rename or a new name
// takes its lock), so past a few workers more only spin on that lock and
// burn processor time without going faster; a worker beyond the limit
// waits, asleep, for one of the others to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace dravel {

// Workers per destination directory when the configuration names no
// limit, as measured on 15 cores and ext4: copies of small files gain
// nothing past 8 (the copying itself runs side by side; only the new
// names queue), while renames queue on the directories' locks and on the
// file system's own, so two moves already keep them busy.
inline constexpr std::int64_t kDefaultDirCopies = 8;
inline constexpr std::int64_t kDefaultDirMoves = 2;

// How long a worker waits for a slot before it is served ahead of the
// workers that keep taking the directory again.
inline constexpr std::chrono::milliseconds kSlotPatience{500};

// The limit `configured` (max_dir_workers) stands for: itself when above
// zero, otherwise the default for copies or for moves (`moves`).
std::int64_t dirWorkersFor(std::int64_t configured, bool moves);

class DirectorySlots {
 public:
  // Held while a worker acts on `dir`; its end lets the next one in.
  class Slot {
   public:
    Slot(DirectorySlots* owner, std::string dir) : owner_(owner), dir_(std::move(dir)) {}
    ~Slot();
    Slot(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;

   private:
    DirectorySlots* owner_;
    std::string dir_;
  };

  // Waits until fewer than `limit` (at least 1) slots of `dir` are held.
  // Not in arrival order: a worker done with `dir` takes it again at once
  // for its next file, and one kept waiting for kSlotPatience goes first.
  Slot take(const std::string& dir, std::int64_t limit);

  // Slots held now for `dir` (for tests).
  std::int64_t heldFor(const std::string& dir);

 private:
  void release(const std::string& dir);

  std::mutex mu_;
  struct Use {
    std::int64_t held = 0;
    std::int64_t waiting = 0;
    std::int64_t starving = 0;  // of them, those past their patience: served first
    std::condition_variable freed;
  };
  std::map<std::string, Use> held_;  // guarded by mu_; no entry: none held or waited for
};

// The process's, shared by every worker.
DirectorySlots& destinationSlots();

}  // namespace dravel
