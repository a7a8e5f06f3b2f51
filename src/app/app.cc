#include "app/app.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/alert_inputs.h"
#include "app/reload.h"
#include "app/workers.h"
#include "base/bounded_queue.h"
#include "base/clock.h"
#include "base/version.h"
#include "config/config_file.h"
#include "config/config_log_settings.h"
#include "http/http_server.h"
#include "ledger/claim_broker.h"
#include "ledger/ledger.h"
#include "logging/init_logger.h"
#include "logging/logger.h"
#include "metrics/service_identity.h"
#include "metrics/service_metrics.h"
#include "platform/file_limit.h"
#include "platform/file_lock.h"
#include "platform/process_exit.h"
#include "platform/process_stats.h"
#include "platform/service_notify.h"
#include "platform/signals.h"
#include "platform/subprocess.h"
#include "platform/user_environment.h"
#include "process/paths.h"
#include "scan/scanner.h"
#include "sftp/upload.h"
#include "stat/stat.h"
#include "stat/stat_recovery.h"
#include "watch/source_watch.h"

namespace dravel {
namespace {

constexpr std::size_t kQueueCapacity = 1000;

// The configuration in force, for readers on other threads (the console).
class ShownConfig {
 public:
  explicit ShownConfig(std::shared_ptr<const Config> c) : cfg_(std::move(c)) {}
  void set(std::shared_ptr<const Config> c) {
    std::lock_guard lock(mu_);
    cfg_ = std::move(c);
  }
  std::shared_ptr<const Config> get() const {
    std::lock_guard lock(mu_);
    return cfg_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Config> cfg_;  // guarded by mu_
};
// What running commands get between SIGTERM and SIGKILL at the stop.
constexpr std::chrono::seconds kCommandStopGrace{5};
// How long the stop waits for a log write in flight (a full pipe may hold
// one for ever).
constexpr std::chrono::seconds kLogSealLimit{2};
// How long the stop waits for the files being handled to be done before it
// writes the ledger: an item a worker finishes after that write is handled
// again after the next start.
constexpr int kWorkStopLimitMs = 3000;
// How long a log or journal line may wait for others to share its write,
// and only while lines keep coming: a lone line goes out at once. Long
// enough that a busy service writes dozens of lines per system call.
constexpr std::chrono::milliseconds kLogLinger{2};
// The exit status of a stop that could not write the ledger: a supervisor
// sees that files will be handled again after the next start.
constexpr int kLedgerNotWrittenStatus = 3;

// The start time shown as uptime on the status page, rounded to the nearest
// second (halves up).
Moment roundedNow() {
  using namespace std::chrono;
  Moment m = nowMoment();
  const nanoseconds since = m.wall.time_since_epoch();
  const nanoseconds rounded = floor<seconds>(since + milliseconds(500));
  m.mono = *m.mono + (rounded - since);
  m.wall = WallTime(rounded);
  return m;
}

// Thread counts below 1 would leave the service doing nothing for ever.
void atLeastOne(ConfigInt* value, const char* key) {
  if (*value >= 1) return;
  log.warningf("Значение {} = {} меньше 1. Используем 1", key, *value);
  *value = 1;
}

// The history's bounds: none kept for a zero or negative age; at least a
// megabyte.
HistoryLimits historyLimitsOf(const Config& cfg) {
  HistoryLimits h;
  h.maxAge = std::chrono::hours(24 * std::max<ConfigInt>(cfg.HistoryDays, 0));
  h.maxBytes = static_cast<std::uint64_t>(std::max<ConfigInt>(cfg.HistoryMaxMb, 1)) << 20;
  return h;
}

// The fleet's settings: the instance is named after its host unless told
// otherwise; a lease below a second would expire between two heartbeats.
FleetOptions fleetOptions(Config& cfg) {
  FleetOptions f;
  f.instance = cfg.InstanceName;
  if (f.instance.empty()) {
    f.instance = hostName();
    if (f.instance.empty()) f.instance = "dravel";
  }
  if (cfg.ClaimLease < 2) {
    log.warningf("Значение claim_lease = {} меньше 2. Используем 2", cfg.ClaimLease);
    cfg.ClaimLease = 2;
  }
  f.lease = std::chrono::seconds(cfg.ClaimLease);
  return f;
}

// A ledger file belongs to one service: a second one beside it would handle
// every file again. The lock lives in a file of its own beside the ledger,
// which explain and redeliver never touch, so they still work beside the
// service; it goes with the process, however that ends.
std::unique_ptr<FileLock> holdLedger(const std::string& stateFile) {
  const std::string lockPath = stateFile + ".lock";
  std::unique_ptr<FileLock> lock;
  std::int64_t holder = 0;
  // A service that was just killed may leave the lock to a command it was
  // starting for the moment until that command's exec: a start right after
  // the kill (a supervisor's restart) waits that moment out.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (Error err = lockFile(lockPath, &lock, &holder); !err.ok()) {
      log.fatalf("Не удалось открыть журнал доставок {}: {}", stateFile, err);
    }
    if (lock != nullptr) return lock;
    if (std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (holder > 0) {
    log.fatalf("Не удалось открыть журнал доставок {}: его уже использует процесс {} ({})",
               stateFile, holder, lockPath);
  }
  log.fatalf("Не удалось открыть журнал доставок {}: его уже использует другой процесс ({})",
             stateFile, lockPath);
}

}  // namespace

CheckEnvironment serviceCheckEnvironment() {
  CheckEnvironment env;
  env.absPath = [](std::string_view dir, std::string* out) { return getAbsPath(dir, "", out); };
  env.alertsAvailable = alertsCanSend();
  return env;
}

int runDravel(const RunOptions& options) {
  tuneAllocator();
  // First, so the status server and everything else see the raised limit.
  raiseOpenFileLimit();
  ignoreBrokenPipe();
  // A hang-up reloads the configuration; from the first moment on it must
  // not end the process as it would by default.
  subscribeReloadSignal();
  const std::string& configFile = options.configFile;
  // Process-wide objects, in the order the rest of the program relies on.
  auto processingchan = std::make_unique<BoundedQueue<processingItem>>(kQueueCapacity);
  auto processing = std::make_unique<processingCache>();
  std::unique_ptr<DravelStat> dravelstat = NewDravelStat("stat.json");
  const Moment startTime = roundedNow();
  auto settling = std::make_unique<SettleGate>();
  auto reloader = std::make_unique<ConfigReloader>(serviceCheckEnvironment());

  auto cfg = std::make_unique<Config>();
  if (Error err = reloader->reloadConfig(configFile, cfg.get()); !err.ok()) {
    log.fatalf("Не удалось загрузить {}: {}", configFile, err);
  }
  if (Error err = initLogger(logSettingsOf(*cfg)); !err.ok()) {
    log.fatalln(err);
  }
  log.infof("Версия: {}. Собрано {}", version, buildtime);
  log.setLinger(kLogLinger, /*onlyInBursts=*/true);
  fileLog.setLinger(kLogLinger, /*onlyInBursts=*/true);
  // The claims outlive the ledger, whose last write may still consult them.
  std::unique_ptr<ClaimBroker> claims = newSoloClaimBroker();
  std::unique_ptr<Ledger> ledger = newMemoryLedger();
  // Held until the process ends; a fleet shares its database by design.
  std::unique_ptr<FileLock> ledgerLock;
  LedgerOpenOptions ledgerOptions;
  // The journal lines made so far go to disk before the ledger commits, so
  // a crash never leaves the journal short of a delivery the ledger holds.
  ledgerOptions.beforeCommit = [] { fileLog.flush(); };
  ledgerOptions.commitInterval =
      std::chrono::milliseconds(std::max<ConfigInt>(cfg->LedgerCommitMs, 0));
  ledgerOptions.history = historyLimitsOf(*cfg);
  if (cfg->StateFile.empty()) ledger = newMemoryLedger(ledgerOptions.history);
  // The name the history knows this instance's deliveries by.
  std::string instance;
  if (isPostgresLedger(cfg->StateFile)) {
    const FleetOptions fleet = fleetOptions(*cfg);
    instance = fleet.instance;
    // The connection string may hold a password: messages show where only.
    const std::string where = redactConninfo(cfg->StateFile);
    OpenedLedger opened;
    if (Error err = openPostgresLedger(cfg->StateFile, fleet, ledgerOptions, &opened); !err.ok()) {
      log.fatalf("Не удалось открыть журнал доставок {}: {}", where, err);
    }
    claims = std::move(opened.claims);
    ledger = std::move(opened.ledger);
    log.infof("Журнал доставок {} общий; экземпляр {}, аренда заявок {} с", where, fleet.instance,
              fleet.lease.count());
  } else if (!cfg->StateFile.empty()) {
    ledgerLock = holdLedger(cfg->StateFile);
    if (Error err = openSqliteLedger(cfg->StateFile, ledgerOptions, &ledger); !err.ok()) {
      log.fatalf("Не удалось открыть журнал доставок {}: {}", cfg->StateFile, err);
    }
  }
  if (const History* history = ledger->history(); history != nullptr) {
    recoverStatistics(*history, instance, statisticsSavedAt("stat.json"), nowMoment(),
                      dravelstat.get());
  }
  auto destinations = std::make_unique<DestinationBackoff>();
  reportConfigFindings(configFile, reloader->findings());
  atLeastOne(&cfg->MaxScanThreads, "max_scan_threads");
  atLeastOne(&cfg->MaxCopyThreads, "max_copy_threads");

  noteServiceStart(startTime.wall);
  noteBuildInfo(options.version, options.commit);
  noteConfigLoad(true, startTime.wall);
  {
    BoundedQueue<processingItem>* queue = processingchan.get();
    serviceMetrics().registry.addGauge("dravel_queue_depth", "Files waiting in the work queue.",
                                       [queue] { return static_cast<double>(queue->size()); });
    Ledger* l = ledger.get();
    serviceMetrics().registry.addGauge("dravel_ledger_records", "Source files the ledger holds.",
                                       [l] { return static_cast<double>(l->records()); });
    serviceMetrics().registry.addGauge("dravel_ledger_retries_owed",
                                       "Rule records of files that failed and are owed a retry.",
                                       [l] { return static_cast<double>(l->owed()); });
  }

  auto tokens = std::make_unique<ScanSemaphore>(cfg->MaxScanThreads);
  ItemSink* savestatchan = SaveStatLoop(dravelstat.get());

  ScanContext scan{cfg.get(), processingchan.get(), processing.get(), tokens.get(), ledger.get()};
  scan.settling = settlingForLogLevel();
  auto sources = std::make_unique<SourceIdentities>();
  scan.sources = sources.get();
  scan.claims = claims.get();
  WorkerContext workers{cfg.get(),    processingchan.get(), processing.get(),  ledger.get(),
                        savestatchan, settling.get(),       destinations.get()};
  workers.claims = claims.get();
  // At debug level a replacing rule looks at the destination name first, so
  // a trace shows the look before the transfer.
  workers.looksFirst = [] { return log.enabled(Level::kDebug); };
  // Files are picked up as they arrive; the passes remain the guarantee.
  const SourceWatchHandles watch = startSourceWatch(scan);
  workers.lookAgain = watch.lookAgain;
  scan.events = watch.events;
  // Before the workers, so the first file's arrival is counted.
  AlertService* alerts =
      startAlerts(std::make_shared<const Config>(*cfg), alertSources(destinations.get()));
  startWorkers(workers, cfg->MaxCopyThreads);
  auto reloads =
      std::make_unique<ConfigReload>(reloader.get(), configFile, watch.follower, ledger.get());
  // The console shows the rules in force: the first configuration, then
  // each one a reload puts into effect.
  auto shown = std::make_shared<ShownConfig>(std::make_shared<const Config>(*cfg));
  reloads->applied = [shown](std::shared_ptr<const Config> c) { shown->set(std::move(c)); };
  reloads->setAlerts(alerts);
  DriverContext driver{scan, watch.follower, reloads.get(), reloader.get()};
  std::thread([driver] { scanLoop(driver); }).detach();

  if (cfg->EnableHTTP) {
    ConsoleSources console;
    console.ledger = ledger.get();
    console.config = [shown] { return shown->get(); };
    runHTTP(*cfg, dravelstat.get(), startTime, std::move(console));
  }
  if (!cfg->MetricsListen.empty()) runMetricsHTTP(*cfg);

  subscribeStopSignals();
  notifyReady();
  while (waitForSignal() == SignalEvent::kReload) {
    log.infof("SIGHUP: reloading {}", configFile);
    reloader->requestReload();
  }

  notifyStopping();
  errorln("CTRL-C: Завершаю работу.");
  // No command outlives the service; one ended here is retried at the next
  // start, as its file was not marked handled.
  terminateRunningCommands(kCommandStopGrace);
  // No worker takes another file, and those under way store their records
  // before the ledger is written for the last time.
  quiesceWork(kWorkStopLimitMs);
  dravelstat->save("stat.json");
  // What the ledger could not take now is handled again after the next
  // start: said with the count, and in the exit status.
  int status = 0;
  std::size_t unwritten = 0;
  if (Error err = ledger->flush(&unwritten); !err.ok()) {
    errorf(
        "Ошибка записи журнала доставок при остановке: {}; не записано записей: {}, их файлы "
        "будут обработаны заново после запуска",
        err, unwritten);
    status = kLedgerNotWrittenStatus;
  }
  // Idle SFTP sessions say goodbye to their servers rather than just vanish.
  closeSftpSessions();
  // Lines other threads left to a writer that exitNow would cut short, and
  // no new write begun that it would tear.
  log.seal(kLogSealLimit);
  fileLog.seal(kLogSealLimit);
  std::fflush(nullptr);
  // Scans, workers and servers are abandoned with the process; running the
  // static destructors under their feet would only risk a crash on the way out.
  exitNow(status);
}

}  // namespace dravel
