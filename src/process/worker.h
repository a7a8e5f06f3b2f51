// The processing worker: applies a file's scan-group rules to one queued file.
#pragma once

#include "base/bounded_queue.h"
#include "config/config.h"
#include "config/processing_item.h"
#include "ledger/ledger.h"
#include "process/retry_backoff.h"
#include "process/settle_gate.h"
#include "scan/processing_cache.h"

namespace dravel {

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
};

// A worker's body: takes items from the work queue forever.
[[noreturn]] void processItem(const WorkerContext& ctx);

// Handles one item: the rule loop, the fingerprint, the statistics hand-off
// and, in every case, the release of the in-flight mark.
void handleItem(const WorkerContext& ctx, const processingItem& item);

}  // namespace dravel
