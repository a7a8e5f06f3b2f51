#include "scan/remote_scan.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/path_rules.h"
#include "config/mask.h"
#include "config/remote_source.h"
#include "logging/logger.h"
#include "metrics/remote_metrics.h"
#include "metrics/service_metrics.h"
#include "pipeline/remote_after.h"
#include "pipeline/remote_fetch.h"
#include "process/paths.h"
#include "process/time_pattern.h"
#include "scan/remote_batch.h"
#include "scan/remote_settle.h"
#include "sftp/session_pool.h"

namespace dravel {
namespace {

constexpr int kDefaultMaxConnections = 2;

// Removes an in-flight mark however the scan ends.
class MarkRelease {
 public:
  MarkRelease(processingCache* cache, std::string path) : cache_(cache), path_(std::move(path)) {}
  ~MarkRelease() { cache_->del(path_); }
  MarkRelease(const MarkRelease&) = delete;
  MarkRelease& operator=(const MarkRelease&) = delete;

 private:
  processingCache* cache_;
  std::string path_;
};

int connectionLimit(const SFTPupload& server) {
  return server.MaxConnections >= 1
             ? static_cast<int>(std::min<ConfigInt>(server.MaxConnections, 1 << 16))
             : kDefaultMaxConnections;
}

// One listing of one remote directory, with the session it holds.
class RemoteDirScan {
 public:
  RemoteDirScan(const ScanContext& ctx, const std::shared_ptr<const ScanGroup>& group,
                RemoteSource source)
      : ctx_(ctx),
        group_(*group),
        cfg_(ctx.current != nullptr ? *ctx.current : *ctx.cfg),
        src_(std::move(source)),
        server_(serverOf(group_, src_)),
        serverName_(src_.host + ":" + src_.port),
        stagingRoot_(stagingRootOf(group_, cfg_.StateFile)),
        pool_(SessionPools::instance().poolFor(server_)) {
    parseRemoteAfter(group_.RemoteAfter, &after_);
    // The staged copies are complete when they are handed on: no min_age.
    auto staged = std::make_shared<ScanGroup>(group_);
    staged->MinAge = 0;
    stagedGroup_ = std::move(staged);
  }

  void run() {
    const std::string dirUrl = src_.url();
    Lease lease = pool_.acquire(server_, connectionLimit(server_), /*fresh=*/false);
    if (lease.session == nullptr) {
      noteRemoteListing(serverName_, false);
      if (lease.deferred) {
        log.debugw("SFTP: сервер недоступен до срока повтора", "dir", dirUrl);
      } else {
        errorln("Не удалось получить список файлов в каталоге", dirUrl, lease.error);
      }
      return;
    }
    session_ = std::move(lease.session);
    const auto listedAt = std::chrono::steady_clock::now();
    listedAt_ = listedAt;
    std::vector<RemoteEntry> entries;
    if (Error err = session_->list(src_.path, &entries); !err.ok()) {
      // Nothing is marked gone on a listing that failed.
      noteRemoteListing(serverName_, false);
      if (session_->broken()) {
        SessionPools::instance().backoff().failed(SessionPools::keyOf(server_), backoffNow());
      }
      errorln("Не удалось получить список файлов в каталоге", dirUrl, err);
      pool_.release(std::move(session_), "");
      return;
    }
    noteRemoteListing(serverName_, true);
    std::vector<RemoteEntry> files = selected(std::move(entries));
    const std::vector<bool> settled = RemoteSettle::instance().observe(
        dirUrl, files, std::chrono::seconds{std::max<ConfigInt>(group_.MinAge, 0)}, listedAt);
    ListedNames present;
    std::vector<RemoteCandidate> candidates;
    for (std::size_t i = 0; i < files.size(); ++i) {
      present.add(files[i].name);
      if (std::optional<RemoteCandidate> c = look(files[i], settled[i])) candidates.push_back(*c);
      if (session_->broken()) break;
    }
    if (!candidates.empty() && !session_->broken()) {
      FetchBatchContext fetch{ctx_.ledger,  ctx_.claims,
                              group_.Index, stagingRoot_,
                              dirUrl,       [this](const RemoteCandidate& c) { queue(c); }};
      fetchSettled(fetch, pool_, server_, connectionLimit(server_), *session_, candidates);
    }
    const bool whole = !session_->broken();
    pool_.release(std::move(session_), "");
    present.seal();
    // Records of remote files the server no longer shows go as local ones do.
    if (whole && ctx_.ledger != nullptr) {
      ctx_.ledger->pruneDirectory(dirUrl, present, listedAt,
                                  PruneGrace::ofSeconds(cfg_.PruneAfter));
    }
  }

 private:
  // The regular files of a listing the group may take, in name order.
  std::vector<RemoteEntry> selected(std::vector<RemoteEntry> entries) const {
    static const CopyRule kNoRule;
    std::sort(entries.begin(), entries.end(),
              [](const RemoteEntry& a, const RemoteEntry& b) { return a.name < b.name; });
    std::vector<RemoteEntry> out;
    for (RemoteEntry& e : entries) {
      if (!e.regular || !stageableName(e.name)) {
        log.debugw("Пропускаем не обычный файл", "src", src_.urlOf(e.name));
        continue;
      }
      if (needExclude(e.name, *ctx_.cfg, group_, kNoRule)) continue;
      bool any = false;
      for (const auto& [key, rule] : group_.Rules) {
        if (needProcess(e.name, &group_, *ctx_.cfg, rule)) {
          any = true;
          break;
        }
      }
      if (any) out.push_back(std::move(e));
    }
    return out;
  }

  std::string remotePathOf(const std::string& name) const {
    return src_.path == "/" ? "/" + name : src_.path + "/" + name;
  }

  // What a listed file needs: a fetch (returned), its staged copy handed on
  // again, its remote_after, or nothing.
  std::optional<RemoteCandidate> look(const RemoteEntry& e, bool settled) {
    RemoteCandidate c{e, src_.urlOf(e.name), remotePathOf(e.name),
                      stagedPathOf(stagingRoot_, src_, e.name)};
    const std::string token = remoteContentToken(e.size, e.mtime);
    std::optional<LedgerRecord> rec;
    if (ctx_.ledger != nullptr) rec = ctx_.ledger->lookup(c.url);
    const RuleState* fetch = rec ? rec->rule(kRemoteFetchRule) : nullptr;
    if (rec && rec->hash == token && fetch != nullptr && fetch->deliveredAt != WallTime{}) {
      // Fetched already: by another instance of a fleet when its staged
      // copy is not ours.
      if (fetch->target == c.staged) followStaged(c);
      return std::nullopt;
    }
    if (!settled) return std::nullopt;
    c.stale = rec.has_value();
    return c;
  }

  // A fetched file's staged copy: handed to the workers until every rule
  // delivered it, then remote_after and the copy's removal.
  void followStaged(const RemoteCandidate& c) {
    if (ctx_.processing->check(c.staged)) return;  // a worker has it
    const std::optional<LedgerRecord> staged =
        ctx_.ledger != nullptr ? ctx_.ledger->lookup(c.staged) : std::nullopt;
    FileInfo info;
    const bool present = linkStatus(c.staged, &info).ok() && info.isRegular;
    if (present && !stagedCopyDone(staged, group_.Index)) {
      queue(c);
      return;
    }
    // Done, or taken away by a move rule (or, with keep, done earlier and
    // removed).
    if (!present && after_.kind == RemoteAfter::Kind::kKeep) return;
    if (!present && !movedAway(c.entry.name)) {
      // No rule could have taken it: the copy was lost before every rule
      // had it, so the remote file stays and is fetched again.
      errorln("Полученная копия пропала, файл будет получен заново", c.staged);
      if (ctx_.ledger != nullptr) ctx_.ledger->erase(c.url);
      return;
    }
    if (Error e = applyRemoteAfter(*session_, after_, c.remotePath, c.entry.name); !e.ok()) {
      errorln("Ошибка обработки удалённого файла", c.url, e);
      return;
    }
    if (after_.kind == RemoteAfter::Kind::kDelete) {
      log.infow("Удалённый файл удалён", "src", c.url);
    } else if (after_.kind == RemoteAfter::Kind::kMove) {
      log.infow("Удалённый файл перемещён", "src", c.url, "dst", after_.moveTo + "/");
    }
    if (present) {
      if (Error e = removeFile(c.staged); !e.ok() && !e.isNotFound()) {
        errorln("Полученная копия не удалена", c.staged, e);
        return;
      }
      if (ctx_.ledger != nullptr) ctx_.ledger->erase(c.staged);
      log.debugw("Полученная копия удалена", "file", c.staged);
    }
  }

  // Whether a move rule of the group selects `name`: it takes the staged
  // copy away when it delivers.
  bool movedAway(const std::string& name) const {
    for (const auto& [key, rule] : group_.Rules) {
      if (rule.Kind == RuleMode::kMove && needProcess(name, &group_, *ctx_.cfg, rule)) return true;
    }
    return false;
  }

  void queue(const RemoteCandidate& c) {
    if (!ctx_.processing->tryAdd(c.staged)) return;
    serviceMetrics().filesInFlight.add();
    processingItem item{c.entry.name, c.staged, stagedGroup_, c.entry.size, ctx_.current};
    item.origin = c.url;
    item.seenAt = listedAt_;
    ctx_.processingchan->put(std::move(item));
  }

  const ScanContext& ctx_;
  const ScanGroup& group_;
  const Config& cfg_;
  const RemoteSource src_;
  const SFTPupload server_;
  const std::string serverName_;
  const std::string stagingRoot_;
  SessionPool& pool_;
  RemoteAfter after_;
  std::shared_ptr<const ScanGroup> stagedGroup_;
  std::unique_ptr<SftpSession> session_;
  // When the listing being handled was taken: its files' latency counts from
  // there, through their fetch.
  std::chrono::steady_clock::time_point listedAt_{};
};

}  // namespace

std::string stagingRootOf(const ScanGroup& group, const std::string& stateFile) {
  std::string dir = group.StagingDir;
  if (dir.empty()) {
    dir = stateFile.empty() || isPostgresLedger(stateFile)
              ? std::string("staging")
              : joinPath(dirPart(stateFile), "staging");
  }
  std::string abs;
  if (!getAbsPath(dir, "", &abs).ok()) return dir;
  return abs;
}

void scanRemoteDirectory(const ScanContext& ctx, const std::string& url,
                         const std::shared_ptr<const ScanGroup>& scangroup) {
  RemoteSource source;
  if (Error e = parseRemoteSource(url, &source); !e.ok()) {
    // The URL may hold a password: it is not repeated.
    errorln("Неверный адрес удалённого каталога", e);
    return;
  }
  source.path = formatTimePattern(source.path, std::chrono::system_clock::now());
  const std::string dirUrl = source.url();
  log.debugln("Сканируем каталог", dirUrl);
  if (!ctx.processing->tryAdd(dirUrl)) {
    log.debugln("Каталог уже сканируется", dirUrl);
    return;
  }
  const MarkRelease mark(ctx.processing, dirUrl);
  RemoteDirScan(ctx, scangroup, std::move(source)).run();
  log.debugf("Обработка каталога завершена {}", dirUrl);
}

}  // namespace dravel
