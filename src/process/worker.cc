#include "process/worker.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/mask.h"
#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "platform/file_system.h"
#include "platform/process_exit.h"
#include "platform/subprocess.h"
#include "process/exec_command.h"
#include "process/file_ops.h"
#include "process/md5.h"
#include "process/paths.h"
#include "process/retry_backoff.h"
#include "process/settle_gate.h"
#include "process/time_pattern.h"
#include "sftp/upload.h"

namespace dravel {
namespace {

// The file an item names, as the rules see it: looked at once per item, so
// every rule compares and handles the same file.
struct Source {
  enum class State {
    kReady,     // fingerprint known (or owed); `file` is open unless not needed yet
    kGone,      // vanished since the scan
    kFailed,    // cannot be opened or read: reported
    kUnsettled  // still changing (min_age)
  };
  State state = State::kReady;
  std::string hash;
  FileIdentity identity;
  WallTime takenAt{};
  // False while the fingerprint is owed: the file was checked, but a move
  // that succeeds records nothing, so it is opened and read only when
  // something else needs it.
  bool hashed = true;
  // The file as it was checked and read, kept open for the rules: what they
  // copy or upload is that file, whatever the path names meanwhile. A move
  // renames it only while the path still names it.
  std::shared_ptr<const SourceFile> file;
  // A small file's bytes as they were fingerprinted, kept when a copy is
  // to follow, which then writes them instead of reading the file again.
  std::string content;
};

// What one rule did with the item.
struct Outcome {
  enum class Kind { kDelivered, kFailed, kDeferred } kind;
  std::string target;   // kDelivered: where to
  WallTime dueAgain{};  // kDeferred: when its destination is due again
};

// Rule steps that may end with "next rule" return false there.
class ItemHandler {
 public:
  ItemHandler(const WorkerContext& ctx, const processingItem& item) : ctx_(ctx), item_(item) {}

  void run() {
    // A small file's records are written together when it is done; a large
    // one's as they come, so a long copy shows what it is doing.
    if (item_.size <= kHeldLogSize) hold_.emplace(log);
    const std::string& src = item_.fullSrcFilePath;
    log.debugln("Проверяем файл", src);
    const ScanGroup& group = *item_.scangroup;
    for (ConfigInt key : group.getRuleKeys()) {
      const CopyRule& rule = group.Rules.at(key);
      if (applyRule(key, rule)) break;  // a successful move ends the loop
    }
    for (const auto& [key, o] : outcomes_) {
      noteRuleOutcome(static_cast<std::size_t>(group.Index), key, group.Rules.at(key).Mode,
                      o.kind == Outcome::Kind::kDelivered, o.kind == Outcome::Kind::kFailed,
                      item_.size);
    }
    record();
    // The statistics record goes out with the item's (one write), and all
    // of them before the item counts.
    if (fileProcessed_ && ctx_.savestatchan != nullptr) ctx_.savestatchan->put(item_);
    hold_.reset();
    if (ctx_.claims != nullptr) ctx_.claims->releaseClaims(src);
  }

 private:
  // Returns true when the rule loop must end.
  bool applyRule(ConfigInt key, const CopyRule& rule) {
    const std::string& src = item_.fullSrcFilePath;
    if (!needProcess(item_, *ctx_.cfg, rule)) {
      log.debugln("Пропускаем файл", src);
      return false;
    }

    if (!source_) {
      recorded_ = ctx_.ledger->lookup(src);
      // With nothing to compare with, a move needs no fingerprint, and an
      // upload takes it from the bytes it sends.
      const bool noRecord = !recorded_ || recorded_->hash.empty();
      const bool byContent = ctx_.claims != nullptr && ctx_.claims->claimsByContent();
      const bool deferHash =
          noRecord && (rule.Mode == "move" || (rule.Mode == "SFTP" && !byContent));
      keepContent_ = rule.Mode == "copy";
      source_ = lookAt(recorded_, deferHash);
      sameContent_ = source_->state == Source::State::kReady && recorded_ &&
                     !recorded_->hash.empty() && recorded_->hash == source_->hash;
      // Two groups may share a directory: the file's record is one, its rule
      // records belong to the group that handled it.
      ownRules_ = sameContent_ && recorded_->group == item_.scangroup->Index;
    }
    if (source_->state != Source::State::kReady) return true;  // nothing for any rule
    if (sameContent_) {
      const RuleState* owed = ownRules_ ? recorded_->rule(key) : nullptr;
      // A cleared rule (`dravel redeliver`) is owed and due at once.
      if (owed != nullptr && (owed->owed() || owed->cleared())) {
        if (moment().wall < owed->nextRetry) {
          log.debugw("Пропускаем файл - повтор позже", "src", src, "retry",
                     retryText(owed->nextRetry));
          return false;
        }
      } else if (recorded_->handled) {
        log.debugln("Пропускаем файл - уже перенесен", src);
        return false;
      }
    }
    if (!claimed(key)) return false;

    log.infoln(src);

    std::string fullDstFilePath;
    if (Error err = getAbsPathCachedWd(rule.DstDir, item_.srcFile, &fullDstFilePath);
        !err.ok()) {
      errorln("Ошибка вычисления абсолютного пути", rule.DstDir, err);
      return failed(key);
    }
    const std::string fullDstFileDir = dirPart(fullDstFilePath);
    // Files bound for a destination that failed wait for its retry instead
    // of failing one by one.
    const std::string destination = destinationOf(rule, fullDstFileDir);
    if (!destination.empty()) {
      if (auto due = ctx_.destinations->waiting(destination, moment().wall)) {
        log.debugw("Пропускаем файл - назначение недоступно", "dst", destination, "retry",
                   retryText(*due), "src", src);
        outcomes_[key] = Outcome{Outcome::Kind::kDeferred, {}, *due};
        return false;
      }
    }
    if (Error err = makeDestinationDir(fullDstFileDir, !destination.empty()); !err.ok()) {
      errorln("Ошибка создания каталога-назначения", src, fullDstFileDir, err);
      destinationFailed(destination);
      return failed(key);
    }

    // A rule that replaces tries the name first and looks only when it is
    // taken: looking up a name that is not there costs as much as the rename
    // or link that makes it. At debug level the look comes first as ever, so
    // a trace shows it before the transfer; nor is a large copy made only to
    // find the name taken.
    const bool nameFirst = rule.IfExists == "replace" && !log.enabled(Level::kDebug) &&
                           (rule.Mode == "move" ||
                            (rule.Mode == "copy" && item_.size <= kNameFirstCopySize));
    if (rule.Mode != "exec" && !nameFirst) {
      switch (checkExisting(rule, fullDstFilePath)) {
        case Existing::kGoOn:
          break;
        case Existing::kSkip:
          return false;
        case Existing::kFailed:
          return failed(key);
      }
    }

    if ((rule.Mode == "copy" || rule.Mode == "SFTP") && !openSource()) {
      return false;
    }
    // What is recorded is the content before any rule other than a move
    // acted on it; an upload fingerprints what it reads.
    if (rule.Mode != "move" && rule.Mode != "SFTP" && !hashSource()) return true;
    bool endsLoop = false;
    bool ok = false;
    if (rule.Mode == "copy") {
      ok = transfer(kCopy, rule, nameFirst, fullDstFilePath, destination);
    } else if (rule.Mode == "move") {
      ok = transfer(kMove, rule, nameFirst, fullDstFilePath, destination);
      endsLoop = ok;
    } else if (rule.Mode == "SFTP") {
      const UploadResult r = upload(rule);
      if (r.outcome == UploadOutcome::kDeferred) {
        // The server is unreachable until its retry time: the file waits.
        outcomes_[key] = Outcome{Outcome::Kind::kDeferred, {}, r.retryAt};
        return false;
      }
      ok = r.delivered();
    } else if (rule.Mode == "exec") {
      ok = exec(rule, fullDstFileDir);
    } else {
      errorln("Неизвестный режим", rule.Mode);
    }
    if (!ok) return failed(key);
    outcomes_[key] = Outcome{Outcome::Kind::kDelivered, delivered_, {}};
    return endsLoop;
  }

  // In a fleet the instance holding the claim on (file, rule) handles it; the
  // others pass it by quietly. Alone, the claim is always granted.
  bool claimed(ConfigInt key) {
    const std::string& src = item_.fullSrcFilePath;
    if (ctx_.claims == nullptr) return true;
    const ClaimBroker::Claim c = ctx_.claims->claim(src, key, source_->hash, source_->identity);
    switch (c.kind) {
      case ClaimBroker::Kind::kGranted:
        return true;
      case ClaimBroker::Kind::kHeld:
        log.debugw("Пропускаем файл - обрабатывает другой экземпляр", "holder", c.holder, "src",
                   src);
        break;
      case ClaimBroker::Kind::kDone:
        log.debugln("Пропускаем файл - уже перенесен", src);
        break;
      case ClaimBroker::Kind::kUnavailable:
        log.debugln("Пропускаем файл - журнал доставок недоступен", src);
        break;
    }
    return false;
  }

  // Opens the source when its fingerprint was taken from the ledger. The
  // file must still be the one the fingerprint belongs to; one that changed
  // since is left for the next pass, which sees the change.
  bool openSource() {
    if (source_->file) return true;
    const std::string& src = item_.fullSrcFilePath;
    auto file = std::make_shared<SourceFile>();
    if (Error err = SourceFile::open(src, file.get()); !err.ok()) {
      if (!err.isNotFound()) errorln("Ошибка открытия файла", src, err);
      return false;
    }
    if (!(file->identity() == source_->identity)) {
      log.debugln("Пропускаем файл - ещё изменяется", src);
      return false;
    }
    source_->file = std::move(file);
    return true;
  }

  // A worker's files mostly go to one directory: one seen to exist (or made)
  // within the last second is taken as it is. Should it have gone since,
  // the operation that needs it fails as not found and retryTransfer makes
  // it again.
  struct KnownDir {
    std::string path;
    std::chrono::steady_clock::time_point seenAt{};
  };
  static KnownDir& knownDir() {
    thread_local KnownDir known;
    return known;
  }

  // `trust`: the rule's own operation would find the directory gone (copy
  // and move); a command or an upload gets it checked every time.
  Error makeDestinationDir(const std::string& dir, bool trust) {
    KnownDir& known = knownDir();
    const auto now = std::chrono::steady_clock::now();
    dirTrusted_ = trust && known.path == dir && now - known.seenAt < std::chrono::seconds(1);
    if (dirTrusted_) return Error();
    Error err = mkdirAll(dir);
    if (err.ok()) {
      known.path = dir;
      known.seenAt = now;
    } else {
      known.path.clear();
    }
    return err;
  }

  // After `err` from an operation in `dir`: true when the directory was
  // taken on trust, is gone, and was made again, so the operation may be
  // tried once more.
  bool destinationDirRemade(const Error& err, const std::string& dir) {
    if (!dirTrusted_ || !err.isNotFound()) return false;
    dirTrusted_ = false;
    knownDir().path.clear();
    FileInfo info;
    if (fileStatus(dir, &info).ok()) return false;
    return makeDestinationDir(dir, false).ok();
  }

  bool failed(ConfigInt key) {
    outcomes_[key] = Outcome{Outcome::Kind::kFailed, {}, {}};
    return false;
  }

  // The destination a rule's failures hold back: the directory for copy and
  // move, the server for an upload. Commands have none.
  static std::string destinationOf(const CopyRule& rule, const std::string& fullDstFileDir) {
    if (rule.Mode == "copy" || rule.Mode == "move") return fullDstFileDir;
    // Servers keep their own retry time in the upload's session pool.
    return {};
  }
  static std::string serverOf(const SFTPupload& s) {
    return "sftp://" + s.Login + "@" + s.IPServer + ":" + s.Port;
  }

  void destinationFailed(const std::string& destination) {
    if (destination.empty()) return;
    const WallTime due = ctx_.destinations->failed(destination, moment().wall, policy());
    log.infow("Назначение недоступно, файлы для него ждут повтора", "dst", destination, "retry",
              retryText(due));
  }

  RetryPolicy policy() const {
    const Config* cfg = item_.config != nullptr ? item_.config : ctx_.cfg;
    return RetryPolicy{std::chrono::seconds(cfg->RescanInterval),
                       std::chrono::seconds(cfg->RetryMaxInterval)};
  }

  // The clock, read once per item.
  const Moment& moment() {
    if (!now_) now_ = nowMoment();
    return *now_;
  }

  static std::string retryText(WallTime t) { return formatTimePattern("%Y-%m-%d %H:%M:%S", t); }

  // Fingerprints the file. The recorded fingerprint is reused while the path
  // still names the file it was taken from; otherwise the file is opened
  // once (never through a link), checked to be a regular file, held back
  // while it is still changing, and read. With `deferHash` its status is
  // enough until something needs the content.
  Source lookAt(const std::optional<LedgerRecord>& recorded, bool deferHash) {
    const std::string& src = item_.fullSrcFilePath;
    Source out;
    FileInfo info;
    const bool regular = (recorded || deferHash) && linkStatus(src, &info).ok() && info.isRegular;
    if (regular && recorded && recorded->fingerprintFits(info.identity)) {
      out.hash = recorded->hash;
      out.identity = recorded->identity;
      out.takenAt = recorded->takenAt;
      return out;
    }
    std::shared_ptr<SourceFile> file;
    // Whatever the look did not show to be a regular file gets the open's
    // own report.
    if (deferHash && regular) {
      out.identity = info.identity;
    } else {
      file = std::make_shared<SourceFile>();
      if (Error err = SourceFile::open(src, file.get()); !err.ok()) {
        out.state = err.isNotFound() ? Source::State::kGone : Source::State::kFailed;
        if (err.isNotFound()) {
          log.debugln("Пропускаем файл - исчез", src);
        } else {
          errorln("Ошибка открытия файла", src, err);
        }
        return out;
      }
      out.identity = file->identity();
    }
    const Moment now = nowMoment();
    const std::chrono::seconds minAge{item_.scangroup->MinAge};
    SettleGate::Steady settlesAt{};
    if (ctx_.settling != nullptr &&
        !ctx_.settling->settled(src, out.identity, minAge, now.wall,
                                std::chrono::steady_clock::now(), &settlesAt)) {
      log.debugln("Пропускаем файл - ещё изменяется", src);
      if (ctx_.lookAgain != nullptr) ctx_.lookAgain->lookAgainAt(src, settlesAt);
      out.state = Source::State::kUnsettled;
      return out;
    }
    out.file = std::move(file);
    out.hashed = false;
    if (!deferHash) takeFingerprint(&out, now.wall);
    return out;
  }

  // Reads the opened source for its fingerprint, once.
  void takeFingerprint(Source* out, WallTime takenAt) {
    const std::string& src = item_.fullSrcFilePath;
    out->hashed = true;
    out->takenAt = takenAt;
    if (Error err = hash_source_md5(*out->file, src, &out->hash,
                                    keepContent_ ? &out->content : nullptr);
        !err.ok()) {
      errorln("Ошибка чтения файла", src, err);
      out->state = Source::State::kFailed;
    }
  }

  // The fingerprint a deferred look still owes; false when the file could
  // not be read (reported), which ends the rule loop.
  bool hashSource() {
    // The item's moment lies before the read: the earlier time only makes
    // the fingerprint's later reuse more careful.
    if (!source_->hashed) {
      if (!openSource()) {
        source_->state = Source::State::kUnsettled;  // changed or gone: the next pass sees it
        return false;
      }
      takeFingerprint(&*source_, moment().wall);
    }
    return source_->state == Source::State::kReady;
  }

  enum class Existing { kGoOn, kSkip, kFailed };

  // The ifexists policy, where `dst` exists.
  Existing checkExisting(const CopyRule& rule, const std::string& dst) {
    FileInfo existing;
    if (!fileStatus(dst, &existing).ok()) return Existing::kGoOn;
    return resolveExisting(rule, dst);
  }

  // The ifexists policy for an existing destination.
  Existing resolveExisting(const CopyRule& rule, const std::string& dst) {
    if (rule.IfExists == "skip") {
      log.infof("Файл существует. {} ifexists={}. Пропускаем файл", dst, rule.IfExists);
      return Existing::kSkip;
    }
    if (rule.IfExists == "replace") {
      log.infof("Файл существует. {} ifexists={}. Удаляем файл в конечном каталоге", dst,
                rule.IfExists);
      if (Error err = removeFile(dst); !err.ok()) {
        errorln(fmt::format("Файл существует. {} ifexists={}. Файл удалить не получилось", dst,
                            rule.IfExists),
                err);
        return Existing::kFailed;
      }
      return Existing::kGoOn;
    }
    log.infof("Файл существует. {} Неизвестное значение ifexists={}. Пропускаем файл", dst,
              rule.IfExists);
    return Existing::kSkip;
  }

  // Copy and move differ only in their texts, their operation and in that a
  // successful move ends the rule loop.
  struct Transfer {
    const char* doing;   // debug record before
    const char* done;    // info record and journal line after
    const char* failed;  // error report
    // `in`: the source as it was checked (and, for a copy, opened and
    // fingerprinted).
    Error (*op)(const Source& in, const std::string& src, const std::string& dst,
                OnExisting existing);
    bool endsLoop;
  };
  static Error copyOp(const Source& in, const std::string& src, const std::string& dst,
                      OnExisting existing) {
    return copyFile(*in.file, src, dst, existing, in.content);
  }
  static Error moveOp(const Source& in, const std::string& src, const std::string& dst,
                      OnExisting existing) {
    return in.file ? moveFile(*in.file, src, dst, existing)
                   : moveFile(in.identity, src, dst, existing);
  }
  static constexpr Transfer kCopy{"Копируем файл", "Файл скопирован", "Ошибка копирования файла",
                                  copyOp, false};
  static constexpr Transfer kMove{"Перемещаем файл", "Файл перемещён", "Ошибка перемещения файла",
                                  moveOp, true};

  // `nameFirst`: the ifexists policy is applied only where the name turns
  // out to be taken.
  bool transfer(const Transfer& t, const CopyRule& rule, bool nameFirst, const std::string& dst,
                const std::string& destination) {
    const std::string& src = item_.fullSrcFilePath;
    log.debugw(t.doing, "dst", dst, "src", src);
    const auto attempt = [&](OnExisting existing) {
      Error err = t.op(*source_, src, dst, existing);
      if (!err.ok() && destinationDirRemade(err, dirPart(dst))) {
        err = t.op(*source_, src, dst, existing);
      }
      return err;
    };
    Error err = attempt(nameFirst ? OnExisting::kKeep : OnExisting::kReplace);
    if (err.isExists() && nameFirst) {
      // A rule that replaces never skips: anything but going on is failure,
      // reported by the policy.
      if (checkExisting(rule, dst) != Existing::kGoOn) return false;
      err = attempt(OnExisting::kReplace);
    }
    if (!err.ok()) {
      errorln(t.failed, src, err);
      if (err.atDestination()) destinationFailed(destination);
      return false;
    }
    ctx_.destinations->succeeded(destination);
    log.infow(t.done, "dst", dst, "src", src);
    fileLog.infow(t.done, "dst", dst, "src", src);
    fileProcessed_ = true;
    movedAway_ = t.endsLoop;
    delivered_ = dst;
    return true;
  }

  // Before a command or an upload, which may take long, what waits is written.
  void releaseLog() {
    if (hold_) hold_->release();
  }

  UploadResult upload(const CopyRule& rule) {
    releaseLog();
    const SFTPupload& server = rule.SFTP;
    const std::string remotePath = server.Folder + item_.srcFile;
    log.debugw("Загружаем на SFTP сервер", "dst", remotePath, "src", item_.fullSrcFilePath);
    // A failed upload reports itself and leaves the file owed by this rule.
    // Its fingerprint, still owed, is then taken by a read of its own.
    std::string md5;
    UploadResult r = uploadSFTP(server, *source_->file, item_.fullSrcFilePath, remotePath,
                                source_->hashed ? nullptr : &md5);
    if (!r.delivered()) return r;
    if (!source_->hashed && !md5.empty()) {
      source_->hash = std::move(md5);
      source_->takenAt = moment().wall;
      source_->hashed = true;
    }
    log.infow("Файл загружен на сервер SFTP", "dst", server.Folder, "src", item_.fullSrcFilePath);
    fileProcessed_ = true;
    delivered_ = serverOf(server) + remotePath;
    return r;
  }

  bool exec(const CopyRule& rule, const std::string& fullDstFileDir) {
    releaseLog();
    const std::string command =
        buildExecCommand(rule.Exec, item_.fullSrcFilePath, fullDstFileDir, item_.srcFile);
    const CommandResult result = runShellCommand(command, execLimits(rule));
    if (!result.ok()) {
      errorln("Ошибка выполнения команды", item_.fullSrcFilePath, command, result.describe(),
              lastLines(result.outputTail, 5));
      return false;
    }
    log.infow("Файл обработан командой", "ex", command);
    fileProcessed_ = true;
    delivered_ = command;
    return true;
  }

  // Writes down what this item changed: the fingerprint the rules compared
  // (so a file changed while it was handled is handled again), and per rule
  // its delivery or what it owes. A path we moved away leaves no record; a
  // look that changed nothing writes nothing.
  void record() {
    const std::string& src = item_.fullSrcFilePath;
    if (movedAway_) {
      ctx_.ledger->erase(src);
      return;
    }
    if (!source_ || source_->state != Source::State::kReady) return;
    // A move that did not happen leaves the fingerprint still to take.
    if (!hashSource()) return;
    const Source& fp = *source_;
    LedgerRecord rec = sameContent_ ? *recorded_ : LedgerRecord{};
    rec.hash = fp.hash;
    rec.identity = fp.identity;
    rec.takenAt = fp.takenAt;
    if (!ownRules_ && (!sameContent_ || !outcomes_.empty())) {
      rec.group = item_.scangroup->Index;
      rec.rules.clear();
    }
    rec.handled = rec.handled || fileProcessed_;
    for (const auto& [key, o] : outcomes_) {
      RuleState& rs = rec.ruleFor(key);
      switch (o.kind) {
        case Outcome::Kind::kDelivered:
          rs.deliveredAt = moment().wall;
          rs.target = o.target;
          rs.failures = 0;
          rs.nextRetry = {};
          break;
        case Outcome::Kind::kFailed:
          ++rs.failures;
          rs.nextRetry = policy().nextRetry(moment().wall, rs.failures);
          break;
        case Outcome::Kind::kDeferred:
          rs.failures = std::max(rs.failures, std::int32_t{1});
          rs.nextRetry = o.dueAgain;
          break;
      }
    }
    if (recorded_ && rec == *recorded_) return;
    // After a move or a command the path may hold nothing or a newcomer,
    // judged on its own at the next scan. Copies and uploads leave it be.
    const ScanGroup& group = *item_.scangroup;
    const bool pathTouched = std::any_of(outcomes_.begin(), outcomes_.end(), [&](const auto& o) {
      const std::string& mode = group.Rules.at(o.first).Mode;
      return mode == "move" || mode == "exec";
    });
    FileInfo info;
    if (pathTouched && (!linkStatus(src, &info).ok() || !info.isRegular)) return;
    if (fileProcessed_) log.debugw("Сохраняем отпечаток", "hash", fp.hash, "srcAdr", src);
    ctx_.ledger->store(src, std::move(rec));
  }

  const WorkerContext& ctx_;
  const processingItem& item_;
  static constexpr std::int64_t kHeldLogSize = 1 << 20;
  // Largest copy made before its name is known to be free: made again
  // should the name be taken.
  static constexpr std::int64_t kNameFirstCopySize = 1 << 20;
  std::optional<Logger::Hold> hold_;  // while the item's records wait
  bool dirTrusted_ = false;  // the destination directory was not checked for this rule
  bool fileProcessed_ = false;
  bool movedAway_ = false;                 // a move succeeded and ended the rule loop
  std::optional<LedgerRecord> recorded_;   // as the item found it
  std::optional<Source> source_;           // looked at by the first selecting rule
  bool keepContent_ = false;               // the first selecting rule copies
  bool sameContent_ = false;               // the record is of this very content
  bool ownRules_ = false;                  // ... and its rule records are this group's
  std::map<ConfigInt, Outcome> outcomes_;  // what each rule that acted did
  std::string delivered_;                  // target of the last delivery
  std::optional<Moment> now_;
};

}  // namespace

void handleItem(const WorkerContext& ctx, const processingItem& item) {
  const WorkScope scope;
  const WorkerBusy busy;
  ItemHandler(ctx, item).run();
  ctx.processing->del(item.fullSrcFilePath);
}

void processItem(const WorkerContext& ctx) {
  for (;;) handleItem(ctx, ctx.processingchan->take());
}

}  // namespace dravel
