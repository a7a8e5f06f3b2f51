// The daily statistics: per local day and per source directory, how many files
// were handled, how many bytes they held and when the last one was handled.
// The store lives for the process, is read from its file at start and written
// back by the statistics task (SaveStatLoop) and at the orderly stop.
//
// Thread safety: the store's reader-writer lock guards Dates (and the zone
// offsets read from the file). update() and save() take it exclusively,
// dayCopy() shared; callers never hold it when calling them. While holding it
// the store logs and reports errors: the store's lock comes before the
// loggers', never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/path_style.h"
#include "pipeline/processing_item.h"
#include "stat/stat_types.h"

namespace dravel {

// One day: directory key → counters. A null entry in the file is kept as an
// empty optional and counts as missing.
using dirStatMap = std::map<std::string, std::optional<dirStatInfo>>;
// Day key (local YYYY-MM-DD) → that day's directories; empty optional: null.
using dateStatMap = std::map<std::string, std::optional<dirStatMap>>;

class DravelStat {
 public:
  DravelStat() = default;
  DravelStat(const DravelStat&) = delete;
  DravelStat& operator=(const DravelStat&) = delete;

  // Replaces Dates with the content of the file `name`; on any failure
  // (unreadable, not JSON, a member of the wrong type) returns the error and
  // leaves the store as it was. ConfigName is never taken from the file.
  // Runs before other tasks exist; takes the lock anyway.
  Error load(const std::string& name);

  // Writes the store to `name` (compact JSON, see encodeLocked). The old file
  // stays whole until the new content is on disk: it is written to a
  // temporary file beside it and renamed over it. Reports its own failures
  // through errorln.
  void save(const std::string& name);

  // Counts one handled file, given its absolute path and size, under the
  // local day of `now`.
  void update(const std::string& file, std::int64_t size, Moment now);
  void update(const std::string& file, std::int64_t size) { update(file, size, nowMoment()); }

  // Copies of the counters of one day (key as dayKey gives it), in no
  // particular order; empty when the day is absent or null.
  std::vector<dirStat> dayCopy(const std::string& dateKey) const;

  // The store's lock, named like the program's other stores.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }

  // Guarded by the lock. Empty optional: the map is absent (null in the file).
  std::optional<dateStatMap> Dates;
  // Path of the statistics file; set once by NewDravelStat.
  std::string ConfigName;

  // The JSON text of the store as save() writes it. REQUIRES: lock held (at
  // least shared). Fails only for a time whose year lies outside 0..9999.
  Error encodeLocked(std::string* out) const;

 private:
  // Zone offsets (seconds east of UTC) of times read from the file, keyed by
  // day and directory, so they are written back in the zone they were read
  // in. Times set by update() are written in the local zone and have no entry
  // here. Guarded by mu_.
  std::map<std::pair<std::string, std::string>, int> loadedZones_;

  mutable std::shared_mutex mu_;
};

// The directory key of a handled file: its absolute path without the last
// element (paths arrive clean from the scan).
std::string statDirKey(std::string_view path, PathStyle style = kNativePathStyle);

// The local calendar date of `t` as YYYY-MM-DD.
std::string dayKey(WallTime t);

// Creates the store for the file `name`: creates the file's directory when it
// is missing, then loads the file. A load failure is logged at error level
// (line form, not in the error history) and leaves empty statistics.
std::unique_ptr<DravelStat> NewDravelStat(const std::string& name);

// The statistics task: counts each handed-over item at once and saves the
// store to its ConfigName at the next tick of a `period` ticker when something
// was counted since the last save. The task does one thing at a time, so a
// sender waits while a save runs.
//
// The hand-off has no buffer: put() returns only once the item is counted. It
// counts on the sender's own thread under the task's lock rather than waking
// a thread for each item; the ticker thread only saves. Seen from outside it
// is the same task, without a context switch per handled file.
class StatSaveTask : public ItemSink {
 public:
  // Starts the ticker thread. `store` must outlive the task. A zero `period`
  // means no ticker: ticks come only from tick(). `clock` gives the moment
  // each item is counted at.
  StatSaveTask(DravelStat* store, std::chrono::nanoseconds period, Moment (*clock)() = nowMoment);
  // Stops and joins the ticker.
  ~StatSaveTask() override;
  StatSaveTask(const StatSaveTask&) = delete;
  StatSaveTask& operator=(const StatSaveTask&) = delete;

  // Logs "Статистика" and counts the item.
  void put(const processingItem& item) override;

  // Delivers one tick and returns once the task has dealt with it (and with
  // any save it made).
  void tick();

  // How many saves the task has made, failed ones included.
  std::int64_t saveCount() const { return saves_.load(); }

  // Ends the ticker; a pending save is not made. Items handed over before
  // are counted. Idempotent.
  void stop();

 private:
  void runTicker();

  DravelStat* const store_;
  const std::chrono::nanoseconds period_;
  Moment (*const clock_)();
  std::mutex mu_;             // one thing at a time: an item or a tick
  std::int64_t counted_ = 0;  // items counted since the last save; guarded by mu_
  std::atomic<std::int64_t> saves_{0};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;  // guarded by stopMu_
  std::thread ticker_;
};

// Starts the statistics task for `store` and returns its hand-off point at
// once. The task lives for the rest of the process.
ItemSink* SaveStatLoop(DravelStat* store,
                       std::chrono::nanoseconds period = std::chrono::seconds(10));

}  // namespace dravel
