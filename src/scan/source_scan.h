// Scans of source directories: each is listed, what the ledger settles is
// let go, and the rest is queued for the workers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/bounded_queue.h"
#include "base/semaphore.h"
#include "config/config.h"
#include "ledger/claim_broker.h"
#include "ledger/ledger.h"
#include "pipeline/processing_cache.h"
#include "pipeline/processing_item.h"
#include "platform/file_system.h"
#include "scan/service_status.h"
#include "scan/source_identity.h"

namespace dravel {

using ScanSemaphore = Semaphore;

// Who decides on an unchanged listed file that owes nothing. Chosen by
// whoever applies the log settings, once per configuration, so that the
// system calls of a listing follow from what its caller asked for.
enum class Settling {
  // The listing, from the ledger: no trip through the queue and a worker,
  // and with a trusted watch no status call.
  kInListing,
  // A worker, for every file, so that it writes its records (debug level).
  kByWorker,
};

// The watch's word on a source directory, for passes that trust it.
class EventWitness {
 public:
  virtual ~EventWitness() = default;
  // Whether a pass over `dir` may take its unchanged, handled files from the
  // ledger without looking at them: its changes have raised events here,
  // none dropped, since before its last full listing, and that listing was
  // fewer than `every` passes ago. Counts the pass.
  virtual bool mayTrust(const std::string& dir, ConfigInt every) = 0;
  // A complete listing of `dir` that looked at every file began at `listedAt`.
  virtual void listedFully(const std::string& dir,
                           std::chrono::steady_clock::time_point listedAt) = 0;
  // A file changed while it was in flight, so its look was skipped: a pass
  // that trusts the watch would not see the change, so it is looked at again
  // later. Told only where listings settle files themselves, as no other
  // pass trusts the watch.
  virtual void changedInFlight(const std::string& path) = 0;
  // `dir` now leads to another directory than at its last listing (a mount
  // came or went, it was renamed and made anew): a watch still on the old
  // inode reports nothing of it, so it is watched anew.
  virtual void sourceReplaced(const std::string& dir) = 0;
};

// What the scans share. All pointers outlive every scan.
struct ScanContext {
  const Config* cfg = nullptr;  // start-up configuration (top-level excludes)
  BoundedQueue<processingItem>* processingchan = nullptr;
  processingCache* processing = nullptr;
  ScanSemaphore* tokens = nullptr;  // taken by the driver, given back by the scan
  // Pruned after every complete listing. Null: nothing is pruned.
  Ledger* ledger = nullptr;
  // The configuration of the current pass, kept alive by the scan's group
  // pointer. Null: `cfg`.
  const Config* current = nullptr;
  // The pass this scan belongs to, counting what it lists. Null: none.
  std::shared_ptr<PassReport> pass = nullptr;
  // Null: no watch; every listing looks at every file.
  EventWitness* events = nullptr;
  // Of the current configuration; without a ledger files go to the workers.
  Settling settling = Settling::kInListing;
  // Which directory each source path led to: a listing of another one
  // prunes nothing. Null: every complete listing that shows an entry prunes.
  SourceIdentities* sources = nullptr;
  // Who fetches a remote file when instances share the ledger. Null: this
  // instance alone.
  ClaimBroker* claims = nullptr;
};

// Scans one group's source directories. Gives the group's tokens slot back
// when it ends, on every path.
void processScanGroup(const ScanContext& ctx, std::shared_ptr<const ScanGroup> scangroup);

// Scans one source directory, already resolved, as a pass does. Returns
// false, doing and logging nothing, while a scan of it is under way.
bool scanSourceDirectory(const ScanContext& ctx, const std::string& fullSrcDir,
                         const std::shared_ptr<const ScanGroup>& scangroup);

// Queues the named entries of `fullSrcDir` (sorted) that are regular files,
// not excluded and not in flight: a look prompted by change events, without
// a listing, so the ledger is not pruned.
void processNamed(const ScanContext& ctx, const std::vector<std::string>& names,
                  const std::string& fullSrcDir, const std::shared_ptr<const ScanGroup>& scangroup);

// Queues the eligible files of one complete sorted listing that began at
// `listedAt`, after the ledger forgot the files it no longer shows (an
// empty listing prunes nothing).
void processItems(const ScanContext& ctx, const std::vector<DirEntry>& items,
                  const std::string& fullSrcDir, const std::shared_ptr<const ScanGroup>& scangroup,
                  std::chrono::steady_clock::time_point listedAt);

}  // namespace dravel
