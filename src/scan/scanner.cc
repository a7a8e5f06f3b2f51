#include "scan/scanner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "base/bounded_queue.h"
#include "metrics/service_metrics.h"
#include "platform/file_system.h"
#include "platform/process_exit.h"
#include "scan/redeliveries.h"
#include "scan/service_status.h"

namespace dravel {
namespace {

// A test hook (test builds only): while the file named by
// DRAVEL_TEST_STALL_FILE exists, the driver starts no pass, so a test can
// watch the health check notice.
void holdWhileStalled() {
#ifdef DRAVEL_TEST_HOOKS
  static const char* const stallFile = std::getenv("DRAVEL_TEST_STALL_FILE");
  if (stallFile == nullptr || *stallFile == '\0') return;
  FileInfo info;
  while (fileStatus(stallFile, &info).ok()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
#endif
}

struct ScanTask {
  ScanContext ctx;
  std::shared_ptr<const ScanGroup> group;
  std::shared_ptr<PassToken> pass;  // held until the scan ends
};

// The scan threads live as long as the process. A thread started anew for
// every group and pass would leave its allocations in a fresh malloc arena
// each time, and the process would grow across idle passes.
BoundedQueue<ScanTask>* startScanners(ConfigInt count) {
  auto* tasks = new BoundedQueue<ScanTask>(static_cast<std::size_t>(std::max<ConfigInt>(count, 1)));
  for (ConfigInt i = 0; i < count; ++i) {
    std::thread([tasks] {
      for (;;) {
        ScanTask task = tasks->take();
        processScanGroup(task.ctx, std::move(task.group));
        task.pass.reset();
      }
    }).detach();
  }
  return tasks;
}

}  // namespace

void scanLoop(const DriverContext& ctx) {
  // The driver takes a token per group, so no more scans are handed out
  // than there are scan threads to take them.
  BoundedQueue<ScanTask>* scanners = startScanners(ctx.scan.cfg->MaxScanThreads);
  PassSettings settings{std::make_shared<const Config>(*ctx.scan.cfg), ctx.scan.settling};
  const auto reload = [&] {
    const WorkScope scope;
    ctx.reloads->reload(&settings);
  };
  const DriverHeartbeat heartbeat;
  std::uint64_t passNumber = 0;
  for (;;) {
    holdWhileStalled();
    serviceMetrics().rescanIntervalS = settings.config->RescanInterval;
    {
      const WorkScope scope;
      if (ctx.scan.ledger != nullptr) applyRedeliveries(*ctx.scan.ledger, *ctx.scan.processing);
      // Watched from before the listings, so nothing slips between the two.
      if (ctx.follower != nullptr) ctx.follower->follow(settings, true);
    }
    // The pass ends when the last of its group scans does.
    std::shared_ptr<PassToken> pass = beginPass();
    heartbeat.beat();
    // Its summary goes out when the last scan of the pass lets go of it.
    auto report = std::make_shared<PassReport>(++passNumber);
    for (const ScanGroup& group : settings.config->ScanGroups) {
      if (!group.Enabled) continue;
      heartbeat.acquire(*ctx.scan.tokens);
      report->groupStarted();
      // The scan keeps the group alive through its own copy of the pointer.
      ScanTask task{ctx.scan, std::shared_ptr<const ScanGroup>(settings.config, &group), pass};
      task.ctx.current = settings.config.get();
      task.ctx.settling = settings.settling;
      task.ctx.pass = report;
      scanners->put(std::move(task));
    }
    pass.reset();
    report.reset();

    reload();

    // With no interval and the watch following the directories, new files
    // arrive by its events: a second between passes keeps the passes as the
    // guarantee without spinning a processor.
    const std::int64_t interval = settings.config->RescanInterval > 0
                                      ? settings.config->RescanInterval
                                  : ctx.follower != nullptr ? 1
                                                            : 0;
    if (interval > 0) {
      // Saturate rather than overflow the nanosecond count of the pause.
      constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
      const std::int64_t secs = std::min<std::int64_t>(interval, kMaxSeconds);
      // A reload asked for during the pause (SIGHUP) is done at once, and
      // the next pass runs with what it read.
      if (heartbeat.pause(*ctx.reloader, std::chrono::seconds(secs))) reload();
    }
  }
}

}  // namespace dravel
