// The service's own figures: one process-wide set, fed by the scan driver,
// the scans, the workers, the error reporter and the statistics task, and
// read by /metrics and /healthz.
//
// Every update is a relaxed atomic operation: no lock on the per-file path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "metrics/registry.h"
#include "metrics/rule_series.h"

namespace dravel {

struct ServiceMetrics {
  ServiceMetrics();  // registers every family below
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Everything a scrape shows. Figures held elsewhere (the work queue's
  // depth, later the ledger's records and the retries it owes) are added by
  // their owners as gauges read through a function.
  MetricsRegistry registry;

  RuleSeriesSet rules;
  Counter passes;            // completed passes
  Gauge lastPassDuration;    // seconds the last completed pass took
  Gauge lastPassTimestamp;   // when it ended, Unix seconds
  Counter filesListed;       // regular files seen in source listings
  Counter filesTrusted;      // of them, taken from the ledger on the watch's word
  Counter listingsHeld;      // listings of a source path led elsewhere: nothing pruned
  LevelGauge busyWorkers;    // workers handling an item
  LevelGauge filesInFlight;  // files queued or being handled
  Counter fingerprintBytes;  // bytes read to take fingerprints
  Counter sharedUploads;     // uploads whose parts went over two sessions
  // Deliveries read back at the destination (verify): matched, differed
  // (the copy removed), or could not be read back.
  Counter verifiedOk;
  Counter verifyMismatches;
  Counter verifyErrors;
  Counter errorsReported;    // records through the error reporter
  Counter ledgerCommits;     // batches a persistent ledger committed
  Counter statSaves;         // statistics saves that succeeded
  Counter statSaveFailures;  // and those that failed
  Counter quarantined;       // files set aside into a group's quarantine_dir
  Counter ledgerRewrites;    // ledger files written anew, found damaged, removed or replaced
  Counter dirWorkerWaits;    // copies and moves that waited for their destination directory
  Gauge startTime;           // Unix seconds
  // The per-file history: events recorded, removed by retention, dropped
  // (the store too slow), and what the kept events cost.
  Counter historyEvents;
  Counter historyPruned;
  Counter historyDropped;
  Gauge historyBytes;

  // For /healthz, in steady-clock nanoseconds since its epoch.
  std::atomic<std::int64_t> lastPassEndNs{0};  // or the start, before any pass
  std::atomic<std::int64_t> lastPassLengthNs{0};
  std::atomic<std::int64_t> rescanIntervalS{0};  // of the running configuration
  std::atomic<bool> lastStatSaveOk{true};
  std::mutex ledgerMu;
  std::string damagedLedger;  // guarded by ledgerMu: the file's name while it is not whole
};

// The process-wide set; made on first use and never destroyed, so threads
// still running at exit may keep counting.
ServiceMetrics& serviceMetrics();

// Records the service's start: the start time shown, and the moment health
// counts from until the first pass ends.
void noteServiceStart(std::chrono::system_clock::time_point wallNow);

// One pass of the scan driver. The pass ends when the last holder of the
// token lets go of it: the driver hands a copy to every group scan it starts.
class PassToken {
 public:
  PassToken();
  ~PassToken();
  PassToken(const PassToken&) = delete;
  PassToken& operator=(const PassToken&) = delete;

 private:
  const std::chrono::steady_clock::time_point start_;
};
std::shared_ptr<PassToken> beginPass();

// A worker busy with one item, from the take to the release of its in-flight
// mark (the scan counts the file in flight when it queues it).
class WorkerBusy {
 public:
  WorkerBusy() { serviceMetrics().busyWorkers.add(); }
  ~WorkerBusy() {
    serviceMetrics().busyWorkers.sub();
    serviceMetrics().filesInFlight.sub();
  }
  WorkerBusy(const WorkerBusy&) = delete;
  WorkerBusy& operator=(const WorkerBusy&) = delete;
};

// Called by the error reporter for every record.
void noteErrorReported();

// Called for every delivery read back at its destination.
enum class VerifyResult { kOk, kMismatch, kError };
void noteVerify(VerifyResult result);

// Called after every statistics save.
void noteStatSave(bool ok);

// The ledger file `path` was found damaged (or lost): unhealthy until
// noteLedgerWhole(); noteLedgerWhole() after a rewrite counts it too.
void noteLedgerDamaged(const std::string& path);
void noteLedgerWhole(bool rewritten);

// Counts one rule's try at one file: handled (files and bytes, the time of
// the success and, when known, `latency`: how long after the listing or
// change event that queued the file it was delivered), failed, or neither
// (skipped, or waiting for its destination). `group` is the group's label on
// /metrics: its name, or its position.
void noteRuleOutcome(std::string_view group, std::int64_t rule, std::string_view mode, bool handled,
                     bool failed, std::int64_t bytes,
                     std::optional<std::chrono::nanoseconds> latency = std::nullopt);
inline void noteRuleOutcome(std::size_t group, std::int64_t rule, std::string_view mode,
                            bool handled, bool failed, std::int64_t bytes,
                            std::optional<std::chrono::nanoseconds> latency = std::nullopt) {
  noteRuleOutcome(std::to_string(group), rule, mode, handled, failed, bytes, latency);
}

}  // namespace dravel
