#include "watch/source_watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/path_rules.h"
#include "config/remote_source.h"
#include "logging/logger.h"
#include "platform/dir_watch.h"
#include "platform/file_system.h"
#include "process/paths.h"

namespace dravel {
namespace {

using Steady = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// Events of one burst are looked at together: a producer dropping a
// hundred files costs one look, not a hundred. A name that comes while
// nothing was looked at for this long is looked at at once; later ones
// wait until this long after that look.
constexpr milliseconds kCoalesce{5};
// A file created in place is looked at when its writer closes it; a file
// that arrives by a link (no close follows) after this long.
constexpr milliseconds kCreateGrace{1000};
// A directory that a pass is scanning is scanned again after it.
constexpr milliseconds kBusyRetry{50};
// Timers fire this much after the moment a file settles, so that the
// worker's clock sees it settled.
constexpr milliseconds kSettleMargin{5};
// How long a pass waits for the watch to follow its configuration.
constexpr milliseconds kFollowWait{1000};
// A file that changed while in flight is looked at again this much later,
// until its worker is done with it.
constexpr milliseconds kInFlightRetry{1000};

// A test hook (test builds only): the source directory named by
// DRAVEL_TEST_UNWATCHED_DIR is treated like one on a network file system,
// whose changes raise no events.
bool unwatchedForTest([[maybe_unused]] const std::string& dir) {
#ifdef DRAVEL_TEST_HOOKS
  static const char* const hook = std::getenv("DRAVEL_TEST_UNWATCHED_DIR");
  return hook != nullptr && dir == hook;
#else
  return false;
#endif
}

ScanContext witnessed(ScanContext scan, EventWitness* witness) {
  scan.events = witness;
  return scan;
}

class SourceWatch final : public PassFollower, public LookAgain, public EventWitness {
 public:
  explicit SourceWatch(const ScanContext& scan)
      : scan_(witnessed(scan, this)), settling_(scan.settling) {
    Error why;
    dirs_ = DirWatch::open(&why);
    if (!why.ok()) unavailable_ = why.text();
  }

  void follow(const PassSettings& settings, bool passFollows) override {
    std::unique_lock lock(mu_);
    // A reload's follow not yet taken still owes its looks.
    nextPassFollows_ = nextConfig_ ? (nextPassFollows_ && passFollows) : passFollows;
    nextConfig_ = settings.config;
    nextSettling_ = settings.settling;
    const std::uint64_t wanted = ++requested_;
    dirs_->wake();
    // A pass lists only once its directories are watched, so nothing
    // slips in between its listing and the watch. A watch thread held up
    // (a full work queue) delays the pass at most this long.
    if (passFollows) applied_cv_.wait_for(lock, kFollowWait, [&] { return applied_ >= wanted; });
  }

  void lookAgainAt(const std::string& fullSrcFilePath, Steady when) override {
    std::lock_guard lock(mu_);
    looks_.emplace_back(when + kSettleMargin, fullSrcFilePath);
    dirs_->wake();
  }

  bool mayTrust(const std::string& dir, ConfigInt every) override {
    trustEvery_ = every;
    if (every <= 1) return false;
    std::lock_guard lock(trustMu_);
    auto t = trust_.find(dir);
    if (t == trust_.end()) return false;
    Trust& d = t->second;
    if (!d.watchedSince || !d.lastFull || *d.lastFull < *d.watchedSince) return false;
    if (d.trustedPasses + 1 >= every) return false;
    ++d.trustedPasses;
    return true;
  }

  void listedFully(const std::string& dir, Steady listedAt) override {
    std::lock_guard lock(trustMu_);
    Trust& d = trust_[dir];
    d.lastFull = listedAt;
    d.trustedPasses = 0;
  }

  void changedInFlight(const std::string& path) override {
    if (trustEvery_ <= 1) return;
    lookAgainAt(path, std::chrono::steady_clock::now() + kInFlightRetry);
  }

  void sourceReplaced(const std::string& dir) override {
    // Passes trust the watch only once the new directory is watched.
    setWatched(dir, std::nullopt);
    std::lock_guard lock(mu_);
    replaced_.insert(dir);
    dirs_->wake();
  }

  [[noreturn]] void run() {
    std::vector<DirEvent> events;
    for (;;) {
      takeRequests();
      Steady now = std::chrono::steady_clock::now();
      fireTimers(now);
      if (flushAt_ && *flushAt_ <= now) lookAtPending();
      if (fullScanAt_ && *fullScanAt_ <= now) runFullScans(now);

      now = std::chrono::steady_clock::now();
      Steady next = now + std::chrono::hours(1);
      if (flushAt_) next = std::min(next, *flushAt_);
      if (fullScanAt_) next = std::min(next, *fullScanAt_);
      if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
      events.clear();
      dirs_->wait(std::max(next - now, Steady::duration::zero()), &events);
      handle(events);
    }
  }

 private:
  struct Source {
    std::vector<std::size_t> groups;  // indexes into config_->ScanGroups
    int watch = -1;                   // -1: not watched (missing, or polled only)
  };
  // What one watch id stands for: the inode may be reached by several paths.
  struct Watched {
    std::set<std::string> sources;  // source directories it reports on
    std::string ancestor;           // set: watched for a missing source below it
  };

  void takeRequests() {
    std::shared_ptr<const Config> config;
    Settling settling = Settling::kInListing;
    bool passFollows = true;
    std::uint64_t generation = 0;
    std::vector<std::pair<Steady, std::string>> looks;
    std::set<std::string> replaced;
    {
      std::lock_guard lock(mu_);
      replaced.swap(replaced_);
      config = std::move(nextConfig_);
      nextConfig_.reset();
      settling = nextSettling_;
      passFollows = nextPassFollows_;
      generation = requested_;
      looks.swap(looks_);
    }
    for (auto& [when, path] : looks) schedule(std::move(path), when);
    rewatch(replaced);
    if (!config) return;
    config_ = std::move(config);
    settling_ = settling;
    resync(passFollows);
    {
      std::lock_guard lock(mu_);
      applied_ = generation;
    }
    applied_cv_.notify_all();
  }

  // Watches what config_ names and drops the rest. `passFollows`: a pass
  // lists the directories next; otherwise newly watched ones are scanned
  // here, as files may have arrived before the watch.
  void resync(bool passFollows) {
    std::map<std::string, std::vector<std::size_t>> wanted;
    if (config_) {
      for (std::size_t i = 0; i < config_->ScanGroups.size(); ++i) {
        const ScanGroup& g = config_->ScanGroups[i];
        if (!g.Enabled) continue;
        for (const std::string& srcDir : g.SrcDirs) {
          if (isRemoteSource(srcDir)) continue;  // listed by the passes only
          std::string full;
          // A directory that cannot be resolved is the pass's to report.
          if (getAbsPath(srcDir, "", &full).ok()) wanted[full].push_back(i);
        }
      }
    }
    for (auto it = sources_.begin(); it != sources_.end();) {
      if (wanted.count(it->first) == 0) {
        unwatch(it->first, it->second.watch);
        setWatched(it->first, std::nullopt);
        pending_.erase(it->first);
        fullScans_.erase(it->first);
        it = sources_.erase(it);
      } else {
        ++it;
      }
    }
    // Ancestors still needed are kept, so no event is lost in between.
    std::set<int> staleAncestors;
    for (const auto& [wd, w] : watched_) {
      if (!w.ancestor.empty()) staleAncestors.insert(wd);
    }
    for (auto& [path, groups] : wanted) {
      Source& s = sources_[path];
      s.groups = std::move(groups);
      if (s.watch >= 0) continue;
      bool missing = false;
      // A directory made below the ancestor before its watch was in place
      // raised no event: look again, a step further down each time.
      for (int depth = 0; depth < 64; ++depth) {
        missing = false;
        watchSource(path, &s, &missing);
        if (!missing) break;
        const std::string ancestor = watchAncestor(path, &staleAncestors);
        if (ancestor.empty()) break;
        std::string child = path;
        while (dirPart(child) != ancestor && dirPart(child) != child) child = dirPart(child);
        FileInfo info;
        if (!fileStatus(child, &info).ok()) break;
      }
      if (!missing && s.watch >= 0 && !passFollows) {
        fullScans_.insert(path);
        fullScanAt_ = std::chrono::steady_clock::now();
      }
    }
    for (int wd : staleAncestors) {
      auto it = watched_.find(wd);
      if (it == watched_.end()) continue;
      it->second.ancestor.clear();
      if (it->second.sources.empty()) {
        dirs_->remove(wd);
        watched_.erase(it);
      }
    }
  }

  // Drops the watches of source directories that now lead elsewhere and
  // watches what they lead to.
  void rewatch(const std::set<std::string>& replaced) {
    bool any = false;
    for (const std::string& path : replaced) {
      auto s = sources_.find(path);
      if (s == sources_.end()) continue;
      unwatch(path, s->second.watch);
      s->second.watch = -1;
      setWatched(path, std::nullopt);
      any = true;
    }
    if (any) resync(/*passFollows=*/false);
  }

  void watchSource(const std::string& path, Source* s, bool* missing) {
    std::string fsName;
    if (unwatchedForTest(path) || changesUnseen(path, &fsName)) {
      polledOnly(path, "file system " + (fsName.empty() ? std::string("under test") : fsName) +
                           " raises no events for changes made elsewhere");
      return;
    }
    if (!unavailable_.empty()) {
      polledOnly(path, unavailable_);
      return;
    }
    int wd = -1;
    Error err = dirs_->add(path, /*entries=*/true, &wd);
    if (err.isNotFound()) {
      *missing = true;
      return;
    }
    if (!err.ok()) {
      polledOnly(path, err.text());
      return;
    }
    s->watch = wd;
    watched_[wd].sources.insert(path);
    setWatched(path, std::chrono::steady_clock::now());
  }

  // When `dir`'s changes began to raise events here, none dropped since;
  // empty: not watched.
  void setWatched(const std::string& dir, std::optional<Steady> since) {
    std::lock_guard lock(trustMu_);
    trust_[dir].watchedSince = since;
  }

  // Watches the nearest existing directory above the missing source `path`
  // for directories appearing, which may be the source or a step towards it.
  // Returns that directory; empty when none can be watched.
  std::string watchAncestor(const std::string& path, std::set<int>* staleAncestors) {
    for (std::string dir = dirPart(path);; dir = dirPart(dir)) {
      for (auto& [wd, w] : watched_) {
        if (w.ancestor == dir || w.sources.count(dir) > 0) {
          w.ancestor = dir;
          staleAncestors->erase(wd);
          return dir;
        }
      }
      int wd = -1;
      Error err = dirs_->add(dir, /*entries=*/false, &wd);
      if (err.ok()) {
        Watched& w = watched_[wd];
        // Another path to a source directory: keep its entries reported.
        if (!w.sources.empty()) err = dirs_->add(dir, /*entries=*/true, &wd);
        w.ancestor = dir;
        staleAncestors->erase(wd);
        return dir;
      }
      if (!err.isNotFound() || dir == dirPart(dir)) {
        polledOnly(path, err.text());
        return {};
      }
    }
  }

  void unwatch(const std::string& path, int wd) {
    if (wd < 0) return;
    auto it = watched_.find(wd);
    if (it == watched_.end()) return;
    it->second.sources.erase(path);
    if (it->second.sources.empty() && it->second.ancestor.empty()) {
      dirs_->remove(wd);
      watched_.erase(it);
    }
  }

  void polledOnly(const std::string& path, const std::string& reason) {
    if (!reportedPolled_.insert(path).second) return;
    log.infow("Каталог просматривается только при проходах", "dir", path, "reason", reason);
  }

  void handle(const std::vector<DirEvent>& events) {
    const Steady now = std::chrono::steady_clock::now();
    bool resyncNeeded = false;
    for (const DirEvent& e : events) {
      if (e.kind == DirEvent::Kind::kOverflow) {
        // Events were dropped: every watched directory is listed again.
        log.debugln("Очередь событий переполнена, сканируем отслеживаемые каталоги");
        for (const auto& [path, s] : sources_) {
          if (s.watch < 0) continue;
          fullScans_.insert(path);
          setWatched(path, now);
        }
        fullScanAt_ = now;
        continue;
      }
      auto it = watched_.find(e.watch);
      if (it == watched_.end()) continue;  // a watch already dropped
      switch (e.kind) {
        case DirEvent::Kind::kGone:
          for (const std::string& path : it->second.sources) {
            auto s = sources_.find(path);
            if (s != sources_.end()) s->second.watch = -1;
            setWatched(path, std::nullopt);
          }
          watched_.erase(it);
          resyncNeeded = true;
          break;
        case DirEvent::Kind::kSubdir:
          if (!it->second.ancestor.empty()) resyncNeeded = true;
          break;
        case DirEvent::Kind::kEntry:
          for (const std::string& path : it->second.sources) addPending(path, e.name, now);
          break;
        case DirEvent::Kind::kCreated:
          for (const std::string& path : it->second.sources) {
            schedule(joinPath(path, e.name), now + kCreateGrace);
          }
          break;
        case DirEvent::Kind::kOverflow:
          break;
      }
    }
    if (resyncNeeded) resync(/*passFollows=*/false);
  }

  void addPending(const std::string& dir, const std::string& name, Steady now) {
    pending_[dir].insert(name);
    if (!flushAt_)
      flushAt_ = lastLook_ && now - *lastLook_ < kCoalesce ? *lastLook_ + kCoalesce : now;
  }

  void schedule(std::string path, Steady when) {
    auto [it, added] = due_.try_emplace(path, when);
    if (!added) {
      timers_.erase({it->second, path});
      it->second = when;
    }
    timers_.emplace(when, std::move(path));
  }

  void fireTimers(Steady now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
      const std::string path = timers_.begin()->second;
      timers_.erase(timers_.begin());
      due_.erase(path);
      addPending(dirPart(path), baseName(path), now);
    }
  }

  ScanContext context() const {
    ScanContext ctx = scan_;
    ctx.current = config_.get();
    ctx.settling = settling_;
    return ctx;
  }

  std::shared_ptr<const ScanGroup> group(std::size_t i) const {
    return std::shared_ptr<const ScanGroup>(config_, &config_->ScanGroups[i]);
  }

  void lookAtPending() {
    flushAt_.reset();
    lastLook_ = std::chrono::steady_clock::now();
    std::map<std::string, std::set<std::string>> pending;
    pending.swap(pending_);
    const ScanContext ctx = context();
    for (auto& [dir, names] : pending) {
      auto s = sources_.find(dir);
      if (s == sources_.end()) continue;
      const std::vector<std::string> sorted(names.begin(), names.end());
      for (std::size_t g : s->second.groups) processNamed(ctx, sorted, dir, group(g));
    }
  }

  void runFullScans(Steady now) {
    fullScanAt_.reset();
    const ScanContext ctx = context();
    for (auto it = fullScans_.begin(); it != fullScans_.end();) {
      auto s = sources_.find(*it);
      bool busy = false;
      if (s != sources_.end()) {
        for (std::size_t g : s->second.groups) busy |= !scanSourceDirectory(ctx, *it, group(g));
      }
      if (busy) {
        fullScanAt_ = now + kBusyRetry;
        ++it;
      } else {
        it = fullScans_.erase(it);
      }
    }
  }

  const ScanContext scan_;
  std::unique_ptr<DirWatch> dirs_;

  // What passes trusting the watch go by, per source directory; shared
  // with the scans.
  struct Trust {
    std::optional<Steady> watchedSince;
    std::optional<Steady> lastFull;  // when the last full listing began
    ConfigInt trustedPasses = 0;     // passes since then that trusted the watch
  };
  std::mutex trustMu_;
  std::map<std::string, Trust> trust_;  // guarded by trustMu_
  std::atomic<ConfigInt> trustEvery_{1};
  std::string unavailable_;  // why the kernel refused change notification

  std::mutex mu_;
  std::condition_variable applied_cv_;
  std::shared_ptr<const Config> nextConfig_;           // guarded by mu_
  Settling nextSettling_ = Settling::kInListing;       // guarded by mu_
  bool nextPassFollows_ = true;                        // guarded by mu_
  std::uint64_t requested_ = 0;                        // guarded by mu_
  std::uint64_t applied_ = 0;                          // guarded by mu_
  std::vector<std::pair<Steady, std::string>> looks_;  // guarded by mu_
  std::set<std::string> replaced_;                     // guarded by mu_

  // The rest belongs to the watch's thread alone.
  std::shared_ptr<const Config> config_;
  Settling settling_;                      // config_'s
  std::map<std::string, Source> sources_;  // by absolute path
  std::map<int, Watched> watched_;         // by watch id
  std::set<std::string> reportedPolled_;
  std::map<std::string, std::set<std::string>> pending_;  // names to look at, by directory
  std::optional<Steady> flushAt_;                         // when pending_ is looked at
  std::optional<Steady> lastLook_;                        // when pending_ was last looked at
  std::set<std::string> fullScans_;                       // directories to list
  std::optional<Steady> fullScanAt_;
  std::map<std::string, Steady> due_;                // file path -> its timer
  std::set<std::pair<Steady, std::string>> timers_;  // (when, file path)
};

}  // namespace

SourceWatchHandles startSourceWatch(const ScanContext& scan) {
  // Lives as long as the process, like the scans and workers it feeds.
  auto* watch = new SourceWatch(scan);
  std::thread([watch] { watch->run(); }).detach();
  return SourceWatchHandles{watch, watch, watch};
}

}  // namespace dravel
