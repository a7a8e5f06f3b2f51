/*
 * Scans the source directories of a group and turns what it finds into work for the workers. A
 * local directory is made absolute, marked in flight, read batch by batch into a ListingPass and
 * finished, with a check on whether the listing may prune records. Files named by events skip the
 * listing: they are looked at one by one, claimed and queued. Marks in ctx.processing keep two
 * threads off the same path, and guard objects give back directory marks and the scan slot on
 * every way out.
 */
#include "scan/source_scan.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "config/mask.h"
#include "config/remote_source.h"
#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "metrics/source_problems.h"
#include "platform/process_exit.h"
#include "process/paths.h"
#include "scan/listing_pass.h"
#include "scan/remote_scan.h"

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
  // The caller must have added the mark already, and `path` must outlive this object, since only a
  // reference is kept.
  MarkRelease(processingCache* cache, const std::string& path) : cache_(cache), path_(path) {}
  ~MarkRelease() { cache_->del(path_); }
  MarkRelease(const MarkRelease&) = delete;
  MarkRelease& operator=(const MarkRelease&) = delete;

 private:
  processingCache* cache_;
  const std::string& path_;
};

void endRecord(const std::string& fullSrcDir) {
  log.debugf("Обработка каталога завершена {}", fullSrcDir);
}

// Reads the whole directory into `listing`, batch by batch, each read as
// the listing asks by what it found so far.
Error listInto(const std::string& fullSrcDir, bool trusted, ListingPass& listing) {
  DirectoryReader reader;
  if (Error err = reader.open(fullSrcDir); !err.ok()) return err;
  std::vector<DirEntry> batch;
  for (;;) {
    const Error err = reader.next(listing.nextBatch(trusted), &batch);
    for (DirEntry& e : batch) listing.add(std::move(e));
    if (!err.ok() || batch.empty()) return err;
  }
}

DirectoryMark markOf(const FileInfo& info) {
  return DirectoryMark{info.identity.dev, info.identity.ino};
}

// Whether the finished listing of `fullSrcDir`, which found it as `before`,
// may prune records: see judgeListing. The directory is looked at again, so
// that one swapped while it was read prunes nothing.
bool mayPrune(const ScanContext& ctx, const std::string& fullSrcDir, const FileInfo& before,
              const ListingPass& listing, std::chrono::steady_clock::time_point listedAt) {
  if (ctx.sources == nullptr) return true;
  FileInfo after;
  if (!fileStatus(fullSrcDir, &after).ok()) return false;
  const Config& cfg = ctx.current != nullptr ? *ctx.current : *ctx.cfg;
  const ListingVerdict verdict =
      ctx.sources->judge(fullSrcDir, markOf(after), listing.listedAny(),
                         PruneGrace::ofSeconds(cfg.PruneAfter), listedAt);
  if (verdict.replaced && ctx.events != nullptr) ctx.events->sourceReplaced(fullSrcDir);
  if (verdict.away) serviceMetrics().listingsHeld.add();
  // The verdict judges the path as it is now. If it led to inode 200 before the read and to 100
  // after, 100 may be the right directory, but the entries may have come from 200, so both marks
  // must agree.
  return verdict.mayPrune && markOf(before) == markOf(after);
}

// Scans a source directory whose in-flight mark this scan holds.
void scanMarkedDirectory(const ScanContext& ctx, const std::string& fullSrcDir,
                         const std::shared_ptr<const ScanGroup>& scangroup) {
  // Set up first, so the early returns below release the mark too.
  MarkRelease mark(ctx.processing, fullSrcDir);

  FileInfo info;
  Error status = fileStatus(fullSrcDir, &info);
  if (!status.ok() && !status.isNotFound()) {
    errorln("Не удалось создать каталог-источник", status);
    noteSourceUnreachable(fullSrcDir, status.text());
    endRecord(fullSrcDir);
    return;
  }
  if (status.isNotFound()) {
    // A missing source with CreateSrc off is not noted as unreachable, unlike a failed look or a
    // failed creation.
    if (!scangroup->CreateSrc) {
      // The first letter of "СreateSrc" here is Cyrillic, as operators know it.
      log.debugf("Каталог источник не существует {}. СreateSrc = false. Пропускаем каталог",
                 fullSrcDir);
      endRecord(fullSrcDir);
      return;
    }
    log.infoln("Создаём каталог(и) источник: ", fullSrcDir);
    Error made = mkdirAll(fullSrcDir);
    // Looked at again because `info` must hold the identity of the new directory: mayPrune
    // compares it after the read.
    if (made.ok()) made = fileStatus(fullSrcDir, &info);
    if (!made.ok()) {
      // The text stays as operators match it; the reason follows as a field.
      reportErrorWithReason(fmt::format("Не удалось создать каталог {}", fullSrcDir), made.text());
      noteSourceUnreachable(fullSrcDir, made.text());
      endRecord(fullSrcDir);
      return;
    }
  }

  ListingPass listing(ctx, fullSrcDir, scangroup);
  const bool trusted = listing.trustWatch();
  // Taken before the first read, since a file that arrives during the read may be missing from the
  // listing.
  const auto listedAt = std::chrono::steady_clock::now();
  // A listing that broke off never reaches finish, so files it did not get to are not taken for
  // gone.
  if (Error err = listInto(fullSrcDir, trusted, listing); !err.ok()) {
    errorln("Не удалось прочитать список файлов в каталоге", fullSrcDir, err);
    noteSourceUnreachable(fullSrcDir, err.text());
    endRecord(fullSrcDir);
    return;
  }
  noteSourceReachable(fullSrcDir);
  listing.finish(listedAt, mayPrune(ctx, fullSrcDir, info, listing, listedAt));
  if (!trusted && ctx.events != nullptr) ctx.events->listedFully(fullSrcDir, listedAt);
}

// Resolves the path first, because the absolute form is the key for the in-flight mark and for the
// directory's identity.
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

}  // namespace

// Runs entries collected by the caller through the same ListingPass. It takes no in-flight mark
// and does not check the directory's identity, so both are the caller's concern.
void processItems(const ScanContext& ctx, const std::vector<DirEntry>& items,
                  const std::string& fullSrcDir, const std::shared_ptr<const ScanGroup>& scangroup,
                  std::chrono::steady_clock::time_point listedAt) {
  ListingPass listing(ctx, fullSrcDir, scangroup);
  for (const DirEntry& entry : items) listing.add(DirEntry(entry));
  listing.finish(listedAt, /*mayPrune=*/true);
}

// False means that another scan holds the directory and nothing was done; true means the scan ran,
// even if it failed to read the directory.
bool scanSourceDirectory(const ScanContext& ctx, const std::string& fullSrcDir,
                         const std::shared_ptr<const ScanGroup>& scangroup) {
  if (ctx.processing->check(fullSrcDir)) return false;
  log.debugln("Сканируем каталог", fullSrcDir);
  // Another thread may have set the mark since the check above, so tryAdd decides.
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
  std::vector<DirEntry> found;
  // Taken before the files are looked at, so seenAt is never later than the look that gave the
  // size.
  const auto seenAt = std::chrono::steady_clock::now();
  for (const std::string& name : names) {
    if (needExclude(name, *ctx.cfg, *scangroup, kNoRule)) continue;
    // Gone again, or not a regular file: nothing to queue, as in a listing.
    FileInfo info;
    if (!linkStatus(joinPath(fullSrcDir, name), &info).ok() || !info.isRegular) continue;
    found.push_back(DirEntry{.name = name,
                             .type = DirEntry::Type::kRegular,
                             .size = info.size,
                             .identity = info.identity,
                             .looked = true});
  }
  // In a fleet the files of other instances' shares are passed by, and this
  // instance's claimed together, as in a listing; workers judge the rest.
  std::vector<char> othersShare(found.size(), 0);
  if (ctx.ledger != nullptr && ctx.settling == Settling::kInListing && !found.empty()) {
    ctx.ledger->settleListed(
        fullSrcDir, found, static_cast<std::int32_t>(scangroup->Index),
        [](const RecordHead&, const FileIdentity&, std::int32_t) { return false; }, &othersShare);
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (othersShare[i]) continue;
    const std::string& name = found[i].name;
    std::string fullSrcFilePath = joinPath(fullSrcDir, name);
    // The mark outlives this function when the item is queued; nothing here takes it away.
    if (!ctx.processing->tryAdd(fullSrcFilePath)) {
      log.debugln("Файл уже обрабатывается", fullSrcFilePath);
      // The file was named by an event while an earlier item for it is in flight, so the change is
      // passed on instead of being dropped.
      if (ctx.events != nullptr && ctx.settling == Settling::kInListing) {
        ctx.events->changedInFlight(fullSrcFilePath);
      }
      continue;
    }
    metrics.filesInFlight.add();
    processingItem item{name, std::move(fullSrcFilePath), scangroup, found[i].size, ctx.current};
    item.seenAt = seenAt;
    ctx.processingchan->put(std::move(item));
  }
}

void processScanGroup(const ScanContext& ctx, std::shared_ptr<const ScanGroup> scangroup) {
  // The driver acquired this slot before handing the group over; releasing it lets another group
  // start.
  SlotReturn slot(ctx.tokens);
  for (const std::string& srcDir : scangroup->SrcDirs) {
    const WorkScope scope;
    // Remote URLs must branch off here: scanDirectory would resolve them as local paths.
    if (isRemoteSource(srcDir)) {
      scanRemoteDirectory(ctx, srcDir, scangroup);
      continue;
    }
    scanDirectory(ctx, srcDir, scangroup);
  }
}

}  // namespace dravel
