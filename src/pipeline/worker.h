// The processing worker: applies a file's scan-group rules to one queued
// file, walking the stages of pipeline/README.md.
#pragma once

#include <chrono>
#include <string>

#include "base/bounded_queue.h"
#include "base/clock.h"
#include "config/config.h"
#include "ledger/claim_broker.h"
#include "ledger/ledger.h"
#include "pipeline/delivery.h"
#include "pipeline/gates.h"
#include "pipeline/processing_cache.h"
#include "pipeline/processing_item.h"
#include "process/retry_backoff.h"
#include "process/settle_gate.h"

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
  // Null: a file not yet settled waits for the next pass.
  LookAgain* lookAgain = nullptr;
  // Who handles a (file, rule) pair; never null (newSoloClaimBroker() for
  // an instance alone).
  ClaimBroker* claims = nullptr;
  // The delivery of each mode. Null: the real ones.
  const Deliveries* deliveries = nullptr;
  // The clocks: the moment an item is handled at, and the running clock.
  Moment (*now)() = nowMoment;
  std::chrono::steady_clock::time_point (*steadyNow)() = std::chrono::steady_clock::now;
  // Asked once per item: whether a replacing rule looks at the destination
  // name before it transfers (so a trace shows the look first), instead of
  // trying the name first. Null: it tries the name first. The caller
  // decides; at debug level it looks first.
  bool (*looksFirst)() = nullptr;
};

// A worker's body: takes items from the work queue forever.
[[noreturn]] void processItem(const WorkerContext& ctx);

// Handles one item: the rule loop, the fingerprint, the statistics hand-off
// and, in every case, the release of the in-flight mark.
void handleItem(const WorkerContext& ctx, const processingItem& item);

}  // namespace dravel
