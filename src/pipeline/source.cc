/*
 * Builds the one Source that the rules of an item share and fills in its fingerprint, at once or
 * later. lookAtItemSource runs the look, the settle gate and the read in that order; a fingerprint
 * left owed is completed by owedFingerprint, or by adoptFingerprint from what a delivery computed.
 * The state and hashed fields carry the outcome between these steps.
 */
#include "pipeline/source.h"

#include "logging/logger.h"
#include "process/md5.h"

namespace dravel {

Source lookAtSource(const std::string& src, const std::optional<LedgerRecord>& recorded,
                    bool deferHash) {
  Source out;
  FileInfo info;
  // The status is asked for only when a record or a deferral could use it; otherwise the open
  // below does the checking.
  const bool regular = (recorded || deferHash) && linkStatus(src, &info).ok() && info.isRegular;
  if (regular && recorded && recorded->fingerprintFits(info.identity)) {
    out.hash = recorded->hash;
    out.identity = recorded->identity;
    out.takenAt = recorded->takenAt;
    return out;
  }
  out.hashed = false;
  if (deferHash && regular) {
    out.identity = info.identity;
    return out;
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
  // Taken from the open file, not from the earlier status, so it describes the bytes that will be
  // read even if the path was replaced in between.
  out.identity = file->identity();
  out.file = std::move(file);
  return out;
}

Source lookAtItemSource(const std::string& src, const SourceLook& look) {
  Source out = lookAtSource(src, *look.recorded, look.deferHash);
  if (out.state != Source::State::kReady || out.hashed) return out;
  const Moment lookedAt = look.now();
  if (!passesSettleGate(look.settling, look.lookAgain, src, out.identity, look.minAge,
                        lookedAt.wall, look.steadyNow())) {
    out.state = Source::State::kUnsettled;
  } else if (!look.deferHash) {
    takeFingerprint(&out, src, lookedAt.wall, look.keepContent);
  }
  return out;
}

void takeFingerprint(Source* source, const std::string& src, WallTime takenAt, bool keepContent) {
  // Set before the read, so a failed read is not tried again: owedFingerprint then goes straight
  // to its state check and returns false. The file must already be open.
  source->hashed = true;
  source->takenAt = takenAt;
  if (Error err = hash_source_md5(*source->file, src, &source->hash,
                                  keepContent ? &source->content : nullptr);
      !err.ok()) {
    errorln("Ошибка чтения файла", src, err);
    source->state = Source::State::kFailed;
  }
}

bool openSource(Source* source, const std::string& src) {
  if (source->file) return true;
  auto file = std::make_shared<SourceFile>();
  if (Error err = SourceFile::open(src, file.get()); !err.ok()) {
    if (!err.isNotFound()) errorln("Ошибка открытия файла", src, err);
    return false;
  }
  if (!(file->identity() == source->identity)) {
    log.debugln("Пропускаем файл - ещё изменяется", src);
    return false;
  }
  source->file = std::move(file);
  return true;
}

bool owedFingerprint(Source* source, const std::string& src, WallTime now, bool keepContent) {
  if (!source->hashed) {
    if (!openSource(source, src)) {
      source->state = Source::State::kUnsettled;  // changed or gone: the next pass sees it
      return false;
    }
    takeFingerprint(source, src, now, keepContent);
  }
  return source->state == Source::State::kReady;
}

void adoptFingerprint(Source* source, std::string hash, WallTime takenAt, bool unsure) {
  if (unsure) {
    source->state = Source::State::kUnsettled;  // the next look sees the change
    return;
  }
  // A known fingerprint is kept, and an empty hash leaves it owed.
  if (source->hashed || hash.empty()) return;
  source->hash = std::move(hash);
  source->takenAt = takenAt;
  source->hashed = true;
}

}  // namespace dravel
