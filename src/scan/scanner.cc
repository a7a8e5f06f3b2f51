#include "scan/scanner.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>

#include "config/config_check.h"
#include "config/mask.h"
#include "logging/init_logger.h"
#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "platform/process_exit.h"
#include "process/paths.h"
#include "scan/redeliveries.h"

namespace dravel {
namespace {

// Gives a scan's tokens slot back however the scan ends.
class SlotReturn {
 public:
  explicit SlotReturn(ScanSemaphore* tokens) : tokens_(tokens) {}
  ~SlotReturn() { tokens_->release(); }
  SlotReturn(const SlotReturn&) = delete;
  SlotReturn& operator=(const SlotReturn&) = delete;

 private:
  ScanSemaphore* tokens_;
};

// Removes a directory's in-flight mark however its handling ends.
class MarkRelease {
 public:
  MarkRelease(processingCache* cache, const std::string& path) : cache_(cache), path_(path) {}
  ~MarkRelease() { cache_->del(path_); }
  MarkRelease(const MarkRelease&) = delete;
  MarkRelease& operator=(const MarkRelease&) = delete;

 private:
  processingCache* cache_;
  const std::string& path_;
};

// One complete listing of a source directory, taken entry by entry as the
// directory gives them. Above debug level the ledger settles every slice of
// entries as it fills: an unchanged file that owes nothing is decided there,
// without a trip through the queue and a worker, and is let go at once, so
// an idle pass over a directory of millions of files holds a slice and the
// names' hashes, not the whole listing. At debug level the worker writes
// its records for every file. What is left is queued in name order.
//
// A pass that trusts the watch lists without looking at the files: one the
// ledger settles on its record alone costs no status call; the others are
// looked at here.
class ListingPass {
 public:
  ListingPass(const ScanContext& ctx, const std::string& fullSrcDir,
              const std::shared_ptr<const ScanGroup>& scangroup)
      : ctx_(ctx),
        dir_(fullSrcDir),
        scangroup_(scangroup),
        decideHere_(ctx.ledger != nullptr && !log.enabled(Level::kDebug)),
        // Until a slice tells, a ledger that holds records may settle what
        // the listing finds; an empty one settles nothing.
        backlog_(!decideHere_ || ctx.ledger->records() == 0) {}

  // Whether this listing may leave the files unlooked at: see EventWitness.
  bool trustWatch() const {
    if (!decideHere_ || ctx_.events == nullptr) return false;
    const Config& cfg = ctx_.current != nullptr ? *ctx_.current : *ctx_.cfg;
    return ctx_.events->mayTrust(dir_, cfg.FullPassEvery);
  }

  void add(DirEntry&& entry) {
    slice_.push_back(std::move(entry));
    if (slice_.size() == kSlice) settleSlice();
  }

  // Whether the listing's next status calls may be shared: while most files
  // it finds are handed on, not settled from the ledger.
  const bool* backlog() const { return &backlog_; }

  // After the last entry: the ledger forgets the files the listing no
  // longer shows, and the rest is queued.
  void finish(std::chrono::steady_clock::time_point listedAt) {
    settleSlice();
    if (ctx_.ledger != nullptr) {
      listed_.seal();
      ctx_.ledger->pruneDirectory(dir_, listed_, listedAt);
    }
    std::sort(left_.begin(), left_.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    queue();
  }

 private:
  static constexpr std::size_t kSlice = 1024;

  void settleSlice() {
    if (ctx_.ledger != nullptr) {
      listed_.recorded +=
          ctx_.ledger->settleListed(dir_, slice_, static_cast<std::int32_t>(scangroup_->Index),
                                    &ownsNothing, decideHere_ ? &settled_ : nullptr);
    }
    ServiceMetrics& metrics = serviceMetrics();
    std::size_t files = 0, settled = 0;
    for (std::size_t i = 0; i < slice_.size(); ++i) {
      WorkScope::checkpoint();
      DirEntry& entry = slice_[i];
      if (ctx_.ledger != nullptr) listed_.add(entry.name);
      if (entry.type != DirEntry::Type::kRegular) continue;
      metrics.filesListed.add();
      ++files;
      if (decideHere_ && settled_[i]) {
        ++settled;
        if (!entry.looked) metrics.filesTrusted.add();
        continue;
      }
      if (!entry.looked && !lookAt(entry)) continue;
      left_.push_back(std::move(entry));
    }
    if (files > 0) backlog_ = settled * 2 < files;
    slice_.clear();
  }

  // Reads what the listing left out; false when the file is gone or no
  // longer a regular file. Any other failure is the worker's to report.
  bool lookAt(DirEntry& entry) const {
    FileInfo info;
    if (Error err = linkStatus(joinPath(dir_, entry.name), &info); !err.ok()) {
      return !err.isNotFound();
    }
    if (!info.isRegular) return false;
    entry.size = info.size;
    entry.identity = info.identity;
    entry.looked = true;
    return true;
  }

  void queue() {
    static const CopyRule kNoRule;
    ServiceMetrics& metrics = serviceMetrics();
    std::uint64_t queued = 0;
    for (DirEntry& entry : left_) {
      WorkScope::checkpoint();
      if (needExclude(entry.name, *ctx_.cfg, *scangroup_, kNoRule)) continue;
      std::string fullSrcFilePath = joinPath(dir_, entry.name);
      if (!ctx_.processing->tryAdd(fullSrcFilePath)) {
        log.debugln("Файл уже обрабатывается", fullSrcFilePath);
        continue;
      }
      metrics.filesInFlight.add();
      ctx_.processingchan->put(processingItem{std::move(entry.name), std::move(fullSrcFilePath),
                                              scangroup_, entry.size, ctx_.current});
      ++queued;
    }
    if (ctx_.pass) ctx_.pass->directoryListed(queued);
  }

  const ScanContext& ctx_;
  const std::string& dir_;
  const std::shared_ptr<const ScanGroup>& scangroup_;
  const bool decideHere_;
  std::vector<DirEntry> slice_;
  std::vector<char> settled_;
  std::vector<DirEntry> left_;  // regular files the ledger did not settle
  bool backlog_;                // see backlog()
  ListedNames listed_;
};

void endRecord(const std::string& fullSrcDir) {
  log.debugf("Обработка каталога завершена {}", fullSrcDir);
}

// Scans a source directory whose in-flight mark this scan holds.
void scanMarkedDirectory(const ScanContext& ctx, const std::string& fullSrcDir,
                         const std::shared_ptr<const ScanGroup>& scangroup) {
  MarkRelease mark(ctx.processing, fullSrcDir);

  FileInfo info;
  Error status = fileStatus(fullSrcDir, &info);
  if (!status.ok() && !status.isNotFound()) {
    errorln("Не удалось создать каталог-источник", status);
    endRecord(fullSrcDir);
    return;
  }
  if (status.isNotFound()) {
    if (!scangroup->CreateSrc) {
      // The first letter of "СreateSrc" here is Cyrillic, as operators know it.
      log.debugf("Каталог источник не существует {}. СreateSrc = false. Пропускаем каталог",
                 fullSrcDir);
      endRecord(fullSrcDir);
      return;
    }
    log.infoln("Создаём каталог(и) источник: ", fullSrcDir);
    if (!mkdirAll(fullSrcDir).ok()) {
      errorf("Не удалось создать каталог {}", fullSrcDir);
      endRecord(fullSrcDir);
      return;
    }
  }

  ListingPass listing(ctx, fullSrcDir, scangroup);
  const bool trusted = listing.trustWatch();
  const auto listedAt = std::chrono::steady_clock::now();
  if (Error err = forEachDirEntry(
          fullSrcDir, [&](DirEntry&& e) { listing.add(std::move(e)); }, !trusted,
          listing.backlog());
      !err.ok()) {
    errorln("Не удалось прочитать список файлов в каталоге", fullSrcDir, err);
    endRecord(fullSrcDir);
    return;
  }
  listing.finish(listedAt);
  if (!trusted && ctx.events != nullptr) ctx.events->listedFully(fullSrcDir, listedAt);
}

void scanDirectory(const ScanContext& ctx, const std::string& srcDir,
                   const std::shared_ptr<const ScanGroup>& scangroup) {
  std::string fullSrcDir;
  if (Error err = getAbsPath(srcDir, "", &fullSrcDir); !err.ok()) {
    errorln("Ошибка вычисления абсолютного пути", srcDir, err);
    return;
  }
  log.debugln("Сканируем каталог", fullSrcDir);
  if (!ctx.processing->tryAdd(fullSrcDir)) {
    log.debugln("Каталог уже сканируется", fullSrcDir);
    return;
  }
  scanMarkedDirectory(ctx, fullSrcDir, scangroup);
}

// A test hook: while the file named by DRAVEL_TEST_STALL_FILE exists, the
// driver starts no pass, so a test can watch the health check notice.
void holdWhileStalled() {
  static const char* const stallFile = std::getenv("DRAVEL_TEST_STALL_FILE");
  if (stallFile == nullptr || *stallFile == '\0') return;
  FileInfo info;
  while (fileStatus(stallFile, &info).ok()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void startWorkers(const WorkerContext& ctx, ConfigInt count) {
  for (ConfigInt i = 0; i < count; ++i) {
    std::thread([ctx] { processItem(ctx); }).detach();
  }
}

}  // namespace

void processItems(const ScanContext& ctx, const std::vector<DirEntry>& items,
                  const std::string& fullSrcDir, const std::shared_ptr<const ScanGroup>& scangroup,
                  std::chrono::steady_clock::time_point listedAt) {
  ListingPass listing(ctx, fullSrcDir, scangroup);
  for (const DirEntry& entry : items) listing.add(DirEntry(entry));
  listing.finish(listedAt);
}

bool scanSourceDirectory(const ScanContext& ctx, const std::string& fullSrcDir,
                         const std::shared_ptr<const ScanGroup>& scangroup) {
  if (ctx.processing->check(fullSrcDir)) return false;
  log.debugln("Сканируем каталог", fullSrcDir);
  if (!ctx.processing->tryAdd(fullSrcDir)) {
    log.debugln("Каталог уже сканируется", fullSrcDir);
    return false;
  }
  scanMarkedDirectory(ctx, fullSrcDir, scangroup);
  return true;
}

void processNamed(const ScanContext& ctx, const std::vector<std::string>& names,
                  const std::string& fullSrcDir,
                  const std::shared_ptr<const ScanGroup>& scangroup) {
  static const CopyRule kNoRule;
  ServiceMetrics& metrics = serviceMetrics();
  log.debugw("Сканируем файлы по событиям", "dir", fullSrcDir, "files", names.size());
  for (const std::string& name : names) {
    if (needExclude(name, *ctx.cfg, *scangroup, kNoRule)) continue;
    std::string fullSrcFilePath = joinPath(fullSrcDir, name);
    // Gone again, or not a regular file: nothing to queue, as in a listing.
    FileInfo info;
    if (!linkStatus(fullSrcFilePath, &info).ok() || !info.isRegular) continue;
    if (!ctx.processing->tryAdd(fullSrcFilePath)) {
      log.debugln("Файл уже обрабатывается", fullSrcFilePath);
      if (ctx.events != nullptr) ctx.events->changedInFlight(fullSrcFilePath);
      continue;
    }
    metrics.filesInFlight.add();
    ctx.processingchan->put(
        processingItem{name, std::move(fullSrcFilePath), scangroup, info.size, ctx.current});
  }
}

void processScanGroup(const ScanContext& ctx, std::shared_ptr<const ScanGroup> scangroup) {
  SlotReturn slot(ctx.tokens);
  for (const std::string& srcDir : scangroup->SrcDirs) {
    const WorkScope scope;
    scanDirectory(ctx, srcDir, scangroup);
  }
}

namespace {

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
  startWorkers(ctx.worker, ctx.scan.cfg->MaxCopyThreads);
  // The driver takes a token per group, so no more scans are handed out
  // than there are scan threads to take them.
  BoundedQueue<ScanTask>* scanners = startScanners(ctx.scan.cfg->MaxScanThreads);
  auto config = std::make_shared<const Config>(*ctx.scan.cfg);
  auto reload = [&] {
    const WorkScope scope;
    Config reloaded;
    Error err = ctx.reloader->reloadConfig(ctx.configName, &reloaded);
    if (err.ok()) {
      log.infoln("Перезагружаем конфигурационный файл");
      if (Error initErr = initLogger(reloaded); !initErr.ok()) {
        errorln("Ошибка перезагрузки конфиг-файла", initErr);
      } else {
        config = std::make_shared<const Config>(std::move(reloaded));
        reportConfigFindings(ctx.configName, ctx.reloader->findings());
        // New source directories are watched, and looked at, at once.
        if (ctx.follower != nullptr) ctx.follower->follow(config, false);
        // Records of groups and rules that are gone go with them.
        if (ctx.scan.ledger != nullptr) {
          ctx.scan.ledger->retain([&groups = config->ScanGroups](std::int32_t g, std::int64_t key) {
            if (g < 0 || static_cast<std::size_t>(g) >= groups.size()) return false;
            return key == -1 || groups[static_cast<std::size_t>(g)].Rules.count(key) > 0;
          });
        }
      }
    } else if (!(err == errNotModified)) {
      errorln("readconfig:", err);
    }
  };
  const DriverHeartbeat heartbeat;
  std::uint64_t passNumber = 0;
  for (;;) {
    holdWhileStalled();
    serviceMetrics().rescanIntervalS = config->RescanInterval;
    {
      const WorkScope scope;
      if (ctx.scan.ledger != nullptr) applyRedeliveries(*ctx.scan.ledger, *ctx.scan.processing);
      // Watched from before the listings, so nothing slips between the two.
      if (ctx.follower != nullptr) ctx.follower->follow(config, true);
    }
    // The pass ends when the last of its group scans does.
    std::shared_ptr<PassToken> pass = beginPass();
    heartbeat.beat();
    // Its summary goes out when the last scan of the pass lets go of it.
    auto report = std::make_shared<PassReport>(++passNumber);
    for (const ScanGroup& group : config->ScanGroups) {
      if (!group.Enabled) continue;
      heartbeat.acquire(*ctx.scan.tokens);
      report->groupStarted();
      // The scan keeps the group alive through its own copy of the pointer.
      ScanTask task{ctx.scan, std::shared_ptr<const ScanGroup>(config, &group), pass};
      task.ctx.current = config.get();
      task.ctx.pass = report;
      scanners->put(std::move(task));
    }
    pass.reset();
    report.reset();

    reload();

    if (config->RescanInterval > 0) {
      // Saturate rather than overflow the nanosecond count of the pause.
      constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
      const std::int64_t secs = std::min<std::int64_t>(config->RescanInterval, kMaxSeconds);
      // A reload asked for during the pause (SIGHUP) is done at once, and
      // the next pass runs with what it read.
      if (heartbeat.pause(*ctx.reloader, std::chrono::seconds(secs))) reload();
    }
  }
}

}  // namespace dravel
