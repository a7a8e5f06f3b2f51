#include "process/worker.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/mask.h"
#include "logging/logger.h"
#include "platform/file_system.h"
#include "platform/subprocess.h"
#include "process/exec_command.h"
#include "process/file_ops.h"
#include "process/md5.h"
#include "process/paths.h"
#include "process/settle_gate.h"
#include "sftp/upload.h"

namespace dravel {
namespace {

// A fingerprint taken within this long after the file's last change may miss
// a later change that leaves the times as they were, so it is not reused.
constexpr std::chrono::seconds kSettleTime{1};

bool reusable(const FileIdentity& now, const FileIdentity& then, WallTime takenAt) {
  if (!(now == then)) return false;
  const WallTime changed{std::chrono::nanoseconds(then.ctimeNs)};
  return changed + kSettleTime <= takenAt;
}

// The file an item names, as the rules see it: looked at once per item, so
// every rule compares and handles the same file.
struct Source {
  enum class State {
    kReady,     // fingerprint known; `file` is open unless it was reused
    kGone,      // vanished since the scan
    kFailed,    // cannot be opened or read: reported
    kUnsettled  // still changing (min_age)
  };
  State state = State::kReady;
  std::string hash;
  FileIdentity identity;
  WallTime takenAt{};
  bool read = false;  // taken by reading the file now, not reused
  // The file as it was checked and read, kept open for the rules: what they
  // copy, move or upload is that file, whatever the path names meanwhile.
  std::shared_ptr<const SourceFile> file;
};

// Rule steps that may end with "next rule" return false there.
class ItemHandler {
 public:
  ItemHandler(const WorkerContext& ctx, const processingItem& item) : ctx_(ctx), item_(item) {}

  void run() {
    const std::string& src = item_.fullSrcFilePath;
    log.debugln("Проверяем файл", src);
    const ScanGroup& group = *item_.scangroup;
    for (ConfigInt key : group.getRuleKeys()) {
      const CopyRule rule = group.Rules.at(key);
      if (applyRule(rule)) break;  // a successful move ends the loop
    }
    if (fileProcessed_) {
      recordFingerprint();
      if (ctx_.savestatchan != nullptr) ctx_.savestatchan->put(item_);
    }
  }

 private:
  // Returns true when the rule loop must end.
  bool applyRule(const CopyRule& rule) {
    const std::string& src = item_.fullSrcFilePath;
    if (!needProcess(item_, *ctx_.cfg, rule)) {
      log.debugln("Пропускаем файл", src);
      return false;
    }

    const std::optional<md5Entry> recorded = ctx_.md5List->lookup(src);
    if (!source_) source_ = lookAt(recorded);
    const Source& fp = *source_;
    if (fp.state != Source::State::kReady) return true;  // nothing for any rule
    if (fp.hash == (recorded ? recorded->hash : std::string())) {
      if (fp.read && recorded) {
        // Same content, newer look at the file: later passes may trust it
        // without reading it again.
        ctx_.md5List->store(src, md5Entry{fp.hash, fp.identity, fp.takenAt});
      }
      log.debugln("Пропускаем файл - уже перенесен", src);
      return false;
    }

    log.infoln(src);

    std::string fullDstFilePath;
    if (Error err = getAbsPath(rule.DstDir, item_.srcFile, &fullDstFilePath); !err.ok()) {
      errorln("Ошибка вычисления абсолютного пути", rule.DstDir, err);
      return false;
    }
    const std::string fullDstFileDir = dirPart(fullDstFilePath);
    if (Error err = mkdirAll(fullDstFileDir); !err.ok()) {
      errorln("Ошибка создания каталога-назначения", src, fullDstFileDir, err);
      return false;
    }

    if (rule.Mode != "exec") {
      FileInfo existing;
      if (fileStatus(fullDstFilePath, &existing).ok() && !resolveExisting(rule, fullDstFilePath)) {
        return false;
      }
    }

    if (rule.Mode == "copy") return transfer(kCopy, src, fullDstFilePath);
    if (rule.Mode == "move") return transfer(kMove, src, fullDstFilePath);
    if (rule.Mode == "SFTP") return upload(rule);
    if (rule.Mode == "exec") return exec(rule, fullDstFileDir);
    errorln("Неизвестный режим", rule.Mode);
    return false;
  }

  // Fingerprints the file. The recorded fingerprint is reused while the path
  // still names the file it was taken from; otherwise the file is opened
  // once (never through a link), checked to be a regular file, held back
  // while it is still changing, and read.
  Source lookAt(const std::optional<md5Entry>& recorded) {
    const std::string& src = item_.fullSrcFilePath;
    Source out;
    if (recorded) {
      FileInfo info;
      if (linkStatus(src, &info).ok() && info.isRegular &&
          reusable(info.identity, recorded->identity, recorded->takenAt)) {
        out.hash = recorded->hash;
        out.identity = recorded->identity;
        out.takenAt = recorded->takenAt;
        return out;
      }
    }
    auto file = std::make_shared<SourceFile>();
    if (Error err = SourceFile::open(src, file.get()); !err.ok()) {
      out.state = err.isNotFound() ? Source::State::kGone : Source::State::kFailed;
      if (err.isNotFound()) {
        log.debugln("Пропускаем файл - исчез", src);
      } else {
        errorln("Ошибка открытия файла", src, err);
      }
      return out;
    }
    const Moment now = nowMoment();
    const std::chrono::seconds minAge{item_.scangroup->MinAge};
    if (ctx_.settling != nullptr && !ctx_.settling->settled(src, file->identity(), minAge, now.wall,
                                                            std::chrono::steady_clock::now())) {
      log.debugln("Пропускаем файл - ещё изменяется", src);
      out.state = Source::State::kUnsettled;
      return out;
    }
    out.read = true;
    out.takenAt = now.wall;
    out.identity = file->identity();
    if (Error err = hash_source_md5(*file, src, &out.hash); !err.ok()) {
      errorln("Ошибка чтения файла", src, err);
      out.state = Source::State::kFailed;
      return out;
    }
    out.file = std::move(file);
    return out;
  }

  // The ifexists policy for an existing destination; true to go on.
  bool resolveExisting(const CopyRule& rule, const std::string& dst) {
    if (rule.IfExists == "skip") {
      log.infof("Файл существует. {} ifexists={}. Пропускаем файл", dst, rule.IfExists);
      return false;
    }
    if (rule.IfExists == "replace") {
      log.infof("Файл существует. {} ifexists={}. Удаляем файл в конечном каталоге", dst,
                rule.IfExists);
      if (Error err = removeFile(dst); !err.ok()) {
        errorln(fmt::format("Файл существует. {} ifexists={}. Файл удалить не получилось", dst,
                            rule.IfExists),
                err);
        return false;
      }
      return true;
    }
    log.infof("Файл существует. {} Неизвестное значение ifexists={}. Пропускаем файл", dst,
              rule.IfExists);
    return false;
  }

  // Copy and move differ only in their texts, their operation and in that a
  // successful move ends the rule loop.
  struct Transfer {
    const char* doing;   // debug record before
    const char* done;    // info record and journal line after
    const char* failed;  // error report
    // `in`: the source as it was checked and fingerprinted.
    Error (*op)(const SourceFile& in, const std::string& src, const std::string& dst);
    bool endsLoop;
  };
  static Error copyOp(const SourceFile& in, const std::string& src, const std::string& dst) {
    return copyFile(in, src, dst);
  }
  static Error moveOp(const SourceFile& in, const std::string& src, const std::string& dst) {
    return moveFile(in, src, dst);
  }
  static constexpr Transfer kCopy{"Копируем файл", "Файл скопирован", "Ошибка копирования файла",
                                  copyOp, false};
  static constexpr Transfer kMove{"Перемещаем файл", "Файл перемещён", "Ошибка перемещения файла",
                                  moveOp, true};

  bool transfer(const Transfer& t, const std::string& src, const std::string& dst) {
    log.debugw(t.doing, "dst", dst, "src", src);
    if (Error err = t.op(*source_->file, src, dst); !err.ok()) {
      errorln(t.failed, src, err);
      return false;
    }
    log.infow(t.done, "dst", dst, "src", src);
    fileLog.infow(t.done, "dst", dst, "src", src);
    fileProcessed_ = true;
    movedAway_ = t.endsLoop;
    return t.endsLoop;
  }

  bool upload(const CopyRule& rule) {
    const SFTPupload& server = rule.SFTP;
    const std::string remotePath = server.Folder + item_.srcFile;
    log.debugw("Загружаем на SFTP сервер", "dst", remotePath, "src", item_.fullSrcFilePath);
    // A failed upload reports itself and leaves the file unhandled by this
    // rule, so the next scan tries it again.
    if (!uploadedSFTP(server.Login, server.Password, server.IPServer, server.Port,
                      item_.fullSrcFilePath, remotePath, server.KnownHosts)) {
      return false;
    }
    log.infow("Файл загружен на сервер SFTP", "dst", server.Folder, "src", item_.fullSrcFilePath);
    fileProcessed_ = true;
    return false;
  }

  bool exec(const CopyRule& rule, const std::string& fullDstFileDir) {
    const std::string command =
        buildExecCommand(rule.Exec, item_.fullSrcFilePath, fullDstFileDir, item_.srcFile);
    const CommandResult result = runShellCommand(command);
    if (!result.ok()) {
      errorln("Ошибка выполнения команды", item_.fullSrcFilePath, command, result.describe(),
              lastLines(result.outputTail, 5));
      return false;
    }
    log.infow("Файл обработан командой", "ex", command);
    fileProcessed_ = true;
    return false;
  }

  // Records the fingerprint the rules compared, so that a file changed while
  // it was handled is handled again at the next scan. A file that is gone
  // (moved away) leaves no entry.
  void recordFingerprint() {
    // After our own move the path holds nothing or a newcomer, which is
    // judged on its own at the next scan.
    if (movedAway_ || !source_ || source_->state != Source::State::kReady) return;
    FileInfo info;
    if (!linkStatus(item_.fullSrcFilePath, &info).ok() || !info.isRegular) return;
    const Source& fp = *source_;
    log.debugw("Сохраняем отпечаток", "hash", fp.hash, "srcAdr", item_.fullSrcFilePath);
    ctx_.md5List->store(item_.fullSrcFilePath, md5Entry{fp.hash, fp.identity, fp.takenAt});
  }

  const WorkerContext& ctx_;
  const processingItem& item_;
  bool fileProcessed_ = false;
  bool movedAway_ = false;        // a move succeeded and ended the rule loop
  std::optional<Source> source_;  // looked at by the first selecting rule
};

}  // namespace

void handleItem(const WorkerContext& ctx, const processingItem& item) {
  ItemHandler(ctx, item).run();
  ctx.processing->del(item.fullSrcFilePath);
}

void processItem(const WorkerContext& ctx) {
  for (;;) handleItem(ctx, ctx.processingchan->take());
}

}  // namespace dravel
