/*
 * Entries come in through add() and are settled against the ledger 1024 at a time; what is left
 * waits in left_ until finish() prunes, sorts and queues it. finish() must follow the last add(),
 * since a partial slice is settled only there. The flags in settled_ match slice_ by index and are
 * read only when decideHere_ is true. A path is marked in flight before it is queued, so a file
 * still being handled is not queued again.
 */
#include "scan/listing_pass.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "config/mask.h"
#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "pipeline/rule_plan.h"
#include "platform/process_exit.h"
#include "process/paths.h"

namespace dravel {

ListingPass::ListingPass(const ScanContext& ctx, const std::string& fullSrcDir,
                         const std::shared_ptr<const ScanGroup>& scangroup)
    : ctx_(ctx),
      dir_(fullSrcDir),
      scangroup_(scangroup),
      decideHere_(ctx.ledger != nullptr && ctx.settling == Settling::kInListing),
      // Until a slice tells, a ledger that holds records may settle what
      // the listing finds; an empty one settles nothing.
      backlog_(!decideHere_ || ctx.ledger->records() == 0) {}

bool ListingPass::trustWatch() const {
  if (!decideHere_ || ctx_.events == nullptr) return false;
  const Config& cfg = ctx_.current != nullptr ? *ctx_.current : *ctx_.cfg;
  return ctx_.events->mayTrust(dir_, cfg.FullPassEvery);
}

void ListingPass::add(DirEntry&& entry) {
  // Entries of every type count, so a directory holding only subdirectories still passes
  // listedAny().
  ++entries_;
  slice_.push_back(std::move(entry));
  if (slice_.size() == kSlice) settleSlice();
}

void ListingPass::finish(std::chrono::steady_clock::time_point listedAt, bool mayPrune) {
  // The last partial slice goes first: its names must be in listed_ before seal(), or
  // pruneDirectory would take those files for gone. A listing without entries prunes nothing.
  settleSlice();
  if (ctx_.ledger != nullptr && mayPrune && listedAny()) {
    listed_.seal();
    const Config& cfg = ctx_.current != nullptr ? *ctx_.current : *ctx_.cfg;
    ctx_.ledger->pruneDirectory(dir_, listed_, listedAt, PruneGrace::ofSeconds(cfg.PruneAfter));
  }
  std::sort(left_.begin(), left_.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  queue(listedAt);
}

void ListingPass::settleSlice() {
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
    // Added before the type check, so a name now held by a non-regular entry still counts as
    // listed.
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
  // True while fewer than half of the slice's regular files were settled: 499 of 1000 gives true,
  // 500 gives false. A slice without regular files keeps the last answer.
  if (files > 0) backlog_ = settled * 2 < files;
  slice_.clear();
}

// Reads what the listing left out; false when the file is gone or no
// longer a regular file. Any other failure is the worker's to report.
bool ListingPass::lookAt(DirEntry& entry) const {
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

void ListingPass::queue(std::chrono::steady_clock::time_point seenAt) {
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
    // The name is moved out only here, after the exclude check and joinPath have read it.
    processingItem item{std::move(entry.name), std::move(fullSrcFilePath), scangroup_, entry.size,
                        ctx_.current};
    item.seenAt = seenAt;
    ctx_.processingchan->put(std::move(item));
    ++queued;
  }
  // Reported even when zero, and after the puts, so workers may already have handled some of these
  // items.
  if (ctx_.pass) ctx_.pass->directoryListed(queued);
}

}  // namespace dravel
