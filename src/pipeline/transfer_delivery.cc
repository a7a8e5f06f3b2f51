#include "pipeline/transfer_delivery.h"

#include <optional>

#include "base/path_rules.h"
#include "logging/logger.h"
#include "pipeline/directory_slots.h"
#include "pipeline/if_exists.h"
#include "pipeline/verify.h"
#include "platform/messages.h"
#include "process/file_ops.h"
#include "process/md5_alongside.h"

namespace dravel {
namespace {

struct Transfer {
  const char* doing;   // debug record before
  const char* done;    // info record and journal line after
  const char* failed;  // error report
  bool fingerprints;   // takes a fingerprint still owed alongside (copy)
  // `in`: the source as it was checked (and, for a copy, opened and
  // fingerprinted). `check`, when set, judges the copy made before it counts.
  Error (*op)(const Source& in, const std::string& src, const std::string& dst, OnExisting existing,
              const MoveCopyCheck& check);
};

Error copyOp(const Source& in, const std::string& src, const std::string& dst, OnExisting existing,
             const MoveCopyCheck& check) {
  Error err = copyFile(*in.file, src, dst, existing, in.content);
  if (err.ok() && check) {
    err = check(*in.file, dst);
    if (!err.ok()) removeFile(dst).ignore();
  }
  return err;
}

// A move by rename moves the very file: only a copy and delete is checked.
Error moveOp(const Source& in, const std::string& src, const std::string& dst, OnExisting existing,
             const MoveCopyCheck& check) {
  return in.file ? moveFile(*in.file, src, dst, existing, check)
                 : moveFile(in.identity, src, dst, existing, check);
}

constexpr Transfer kCopy{message("Копируем файл"), message("Файл скопирован"),
                         message("Ошибка копирования файла"), true, copyOp};
constexpr Transfer kMove{message("Перемещаем файл"), message("Файл перемещён"),
                         message("Ошибка перемещения файла"), false, moveOp};

// The fingerprint taken alongside the copy stands for the copy only where
// the source stayed as it was opened until the digest was done: the copy
// was checked so at its end, the digest read no later than this.
void takeAlongside(Md5Alongside& md5, const Source& in, const std::string& src, DeliveryResult* r) {
  std::string hex;
  if (Error err = md5.take(&hex); !err.ok()) {
    errorln("Ошибка чтения файла", src, err);
    r->contentUnsure = true;
  } else if (!unchangedSince(*in.file, src).ok()) {
    log.debugln("Пропускаем файл - ещё изменяется", src);
    r->contentUnsure = true;
  } else {
    r->fingerprint = std::move(hex);
  }
}

class TransferDelivery final : public Delivery {
 public:
  explicit TransferDelivery(const Transfer& t) : t_(t) {}

  DeliveryResult deliver(const DeliveryJob& job) override {
    const std::string& src = job.item->fullSrcFilePath;
    const std::string& dst = job.dst;
    log.debugw(t_.doing, "dst", dst, "src", src);
    const MoveCopyCheck check = job.rule->Verify ? copyCheckFor(*job.source, src) : MoveCopyCheck();
    // A fingerprint still owed is read from the pages the kernel copies,
    // on a thread of its own: the copy is published without waiting for it.
    std::optional<Md5Alongside> md5;
    if (t_.fingerprints && !job.source->hashed && job.source->file)
      md5.emplace(job.source->file, src);
    const auto attempt = [&](OnExisting existing) {
      Error err = t_.op(*job.source, src, dst, existing, check);
      if (!err.ok() && job.dir->remadeAfter(err, dirPart(dst))) {
        err = t_.op(*job.source, src, dst, existing, check);
      }
      return err;
    };
    DeliveryResult r;
    // More workers in one directory only wait on its lock in the kernel.
    // Where there are no more workers than the limit, none ever waits.
    const Config* cfg = job.item->config;
    const std::int64_t limit = dirWorkersFor(cfg ? cfg->MaxDirWorkers : 0, !t_.fingerprints);
    std::optional<DirectorySlots::Slot> slot;
    if (cfg == nullptr || cfg->MaxCopyThreads > limit)
      slot.emplace(destinationSlots().take(dirPart(dst), limit));
    Error err = attempt(job.nameFirst ? OnExisting::kKeep : OnExisting::kReplace);
    if (err.isExists() && job.nameFirst) {
      // A rule that replaces never skips: anything but going on is failure,
      // reported by the policy.
      if (checkExisting(*job.rule, dst) != Existing::kGoOn) return r;
      err = attempt(OnExisting::kReplace);
    }
    if (!err.ok()) {
      errorln(t_.failed, src, err);
      if (err.atDestination() && job.gate != nullptr) job.gate->failed();
      return r;
    }
    if (job.gate != nullptr) job.gate->succeeded();
    log.infow(t_.done, "dst", dst, "src", src);
    // The journal names a fetched file by its URL, not by its staged copy.
    fileLog.infow(t_.done, "dst", dst, "src", job.item->origin.empty() ? src : job.item->origin);
    r.kind = DeliveryResult::Kind::kDelivered;
    r.target = dst;
    if (md5) takeAlongside(*md5, *job.source, src, &r);
    return r;
  }

 private:
  const Transfer& t_;
};

}  // namespace

std::unique_ptr<Delivery> newCopyDelivery() { return std::make_unique<TransferDelivery>(kCopy); }
std::unique_ptr<Delivery> newMoveDelivery() { return std::make_unique<TransferDelivery>(kMove); }

}  // namespace dravel
