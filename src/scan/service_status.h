// What the rescan driver tells the service manager: that it is alive (the
// watchdog, fed at every pass and while the driver waits for a long pass's
// scans or pauses), and a one-line summary of every pass once its last scan
// has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/semaphore.h"
#include "config/config_file.h"

namespace dravel {

// The summary line: "Pass 12 ended 2019-09-27 14:05:09 after 0.4 s: 2 groups,
// 3 directories listed, 17 files queued". `ended` is shown in local time.
std::string passSummary(std::uint64_t number, WallTime ended, std::chrono::nanoseconds took,
                        std::uint64_t groups, std::uint64_t directories, std::uint64_t files);

// One pass's counts. Shared by the driver and the pass's scans: when the last
// holder lets go, the pass has ended and its summary is sent. Thread-safe.
class PassReport {
 public:
  using Sink = std::function<void(const std::string&)>;
  // `sink` receives the summary; null: the service manager's status line.
  explicit PassReport(std::uint64_t number, Sink sink = nullptr);
  ~PassReport();
  PassReport(const PassReport&) = delete;
  PassReport& operator=(const PassReport&) = delete;

  void groupStarted() { groups_.fetch_add(1, std::memory_order_relaxed); }
  // One directory listed, `files` of its entries queued.
  void directoryListed(std::uint64_t files) {
    directories_.fetch_add(1, std::memory_order_relaxed);
    files_.fetch_add(files, std::memory_order_relaxed);
  }

 private:
  const std::uint64_t number_;
  const Sink sink_;
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> groups_{0};
  std::atomic<std::uint64_t> directories_{0};
  std::atomic<std::uint64_t> files_{0};
};

// Feeds the watchdog from the driver's thread, so a driver that hangs stops
// feeding it and the service manager restarts the service. Without a
// watchdog it only waits.
class DriverHeartbeat {
 public:
  // Reads the watchdog interval the service manager asked for.
  DriverHeartbeat();
  // For tests: a watchdog interval, and what to call for each beat.
  DriverHeartbeat(std::optional<std::chrono::nanoseconds> interval, std::function<void()> beat);

  void beat() const;
  // Takes a scan slot, beating while the scans of a long pass hold them all.
  void acquire(Semaphore& tokens) const;
  // reloader.pause(d), beating meanwhile; true when a reload was asked for.
  bool pause(ConfigReloader& reloader, std::chrono::nanoseconds d) const;

 private:
  std::optional<std::chrono::nanoseconds> interval_;
  std::function<void()> beat_;
};

}  // namespace dravel
