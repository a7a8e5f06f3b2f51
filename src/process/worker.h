// The processing worker: applies a file's scan-group rules to one queued file.
#pragma once

#include <chrono>
#include <string>

#include "base/bounded_queue.h"
#include "config/config.h"
#include "config/processing_item.h"
#include "ledger/claim_broker.h"
#include "ledger/ledger.h"
#include "process/retry_backoff.h"
#include "process/settle_gate.h"
#include "scan/processing_cache.h"

namespace dravel {

// Takes a file that is not settled yet (min_age) to be looked at again once
// it will have settled, rather than at the next pass.
class LookAgain {
 public:
  virtual ~LookAgain() = default;
  virtual void lookAgainAt(const std::string& fullSrcFilePath,
                           std::chrono::steady_clock::time_point when) = 0;
};

// What the workers share. All pointers outlive the workers.
struct WorkerContext {
  const Config* cfg = nullptr;  // start-up configuration (top-level excludes)
  BoundedQueue<processingItem>* processingchan = nullptr;
  processingCache* processing = nullptr;
  // What is known of each source file; takes the place of a plain
  // fingerprint map.
  Ledger* ledger = nullptr;
  // The statistics hand-off; handled items are sent here. Null: not sent.
  ItemSink* savestatchan = nullptr;
  // The groups' min_age gate. Null: every file counts as settled.
  SettleGate* settling = nullptr;
  DestinationBackoff* destinations = nullptr;
  // Null: a file not yet settled waits for the next pass.
  LookAgain* lookAgain = nullptr;
  // Who handles a (file, rule) pair; null: this instance, alone.
  ClaimBroker* claims = nullptr;
};

// A worker's body: takes items from the work queue forever.
[[noreturn]] void processItem(const WorkerContext& ctx);

// Handles one item: the rule loop, the fingerprint, the statistics hand-off
// and, in every case, the release of the in-flight mark.
void handleItem(const WorkerContext& ctx, const processingItem& item);

}  // namespace dravel
