/*
 * Turns a pass's counts into a status line and keeps the watchdog fed while the driver waits. A
 * PassReport collects counts from several threads and sends its line from the destructor, so its
 * shared_ptr holders decide when the pass has ended. DriverHeartbeat replaces a long wait by
 * shorter ones of at most one watchdog interval, with beats between them.
 */
#include "scan/service_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "platform/local_time.h"
#include "platform/service_notify.h"

namespace dravel {

std::string passSummary(std::uint64_t number, WallTime ended, std::chrono::nanoseconds took,
                        std::uint64_t groups, std::uint64_t directories, std::uint64_t files) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(ended));
  LocalTime local;
  // A failed conversion leaves zeroed fields, printed as 1900-01-00 00:00:00, rather than losing
  // the summary.
  if (!toLocalTime(tt, &local)) local.fields = {};
  const std::tm& tm = local.fields;
  const double seconds = std::chrono::duration<double>(took).count();
  return fmt::format(
      "Pass {} ended {:04}-{:02}-{:02} {:02}:{:02}:{:02} after {:.1f} s: {} group{}, "
      "{} director{} listed, {} file{} queued",
      number, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      seconds, groups, groups == 1 ? "" : "s", directories, directories == 1 ? "y" : "ies", files,
      files == 1 ? "" : "s");
}

PassReport::PassReport(std::uint64_t number, Sink sink)
    : number_(number), sink_(std::move(sink)), started_(std::chrono::steady_clock::now()) {}

PassReport::~PassReport() {
  // Relaxed loads suffice: dropping the last shared_ptr reference comes after all the other
  // holders let go, their counts included.
  const std::string line = passSummary(
      number_, nowMoment().wall, std::chrono::steady_clock::now() - started_,
      groups_.load(std::memory_order_relaxed), directories_.load(std::memory_order_relaxed),
      files_.load(std::memory_order_relaxed));
  if (sink_) {
    sink_(line);
  } else {
    notifyStatus(line);
  }
}

DriverHeartbeat::DriverHeartbeat() : beat_(notifyWatchdog) {
  // No interval leaves interval_ empty, which turns beats off and makes the waits plain.
  if (auto interval = watchdogInterval()) interval_ = *interval;
}

DriverHeartbeat::DriverHeartbeat(std::optional<std::chrono::nanoseconds> interval,
                                 std::function<void()> beat)
    : interval_(interval), beat_(std::move(beat)) {}

void DriverHeartbeat::beat() const {
  if (interval_) beat_();
}

void DriverHeartbeat::acquire(Semaphore& tokens) const {
  if (!interval_) {
    tokens.acquire();
    return;
  }
  while (!tokens.try_acquire_for(*interval_)) beat_();
}

bool DriverHeartbeat::pause(ConfigReloader& reloader, std::chrono::nanoseconds d) const {
  if (!interval_) return reloader.pause(d);
  // The pause is cut into slices no longer than the interval; a reload asked
  // for ends it as it would end the whole pause.
  for (;;) {
    const std::chrono::nanoseconds slice = std::min(d, *interval_);
    if (reloader.pause(slice)) return true;
    d -= slice;
    // Checked before the beat, so 20 ms at a 4 ms interval gives five slices and four beats.
    if (d <= std::chrono::nanoseconds::zero()) return false;
    beat_();
  }
}

}  // namespace dravel
