// The merge of what the rules did with one file into its ledger record.
// Pure (but for the counting of outcomes): the caller stores the result
// (or not).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/config.h"
#include "ledger/ledger.h"
#include "pipeline/processing_item.h"
#include "pipeline/rule_plan.h"
#include "platform/file_system.h"
#include "process/retry_backoff.h"

namespace dravel {

// What one rule that acted did with the file.
struct RuleOutcome {
  // kWaiting: a rule that removes the source waits for an earlier rule.
  enum class Kind { kDelivered, kFailed, kDeferred, kWaiting };
  Kind kind = Kind::kFailed;
  std::string target;   // kDelivered: where to
  WallTime dueAgain{};  // kDeferred: when its destination is due again
  std::string error;    // kFailed: its report, when one was made
  // kDelivered: when the delivery was done, on the running clock.
  std::chrono::steady_clock::time_point doneAt{};
};
using RuleOutcomes = std::map<ConfigInt, RuleOutcome>;  // by rule key

// The content the rules compared: its fingerprint and the file it was
// taken from.
struct Fingerprint {
  std::string hash;
  FileIdentity identity;
  WallTime takenAt{};
};

// The record to store after the item: the fingerprint the rules compared
// (so a file changed while it was handled is handled again), and per rule
// its delivery or what it owes. `record` holds the facts the item found
// (recordFacts of `recorded` for this content); `processed`: some rule
// delivered. Rule records of another content or another group give way to
// this group's once a rule of it acted.
LedgerRecord updatedRecord(const std::optional<LedgerRecord>& recorded, const RecordFacts& record,
                           const Fingerprint& fp, std::int32_t group, bool processed,
                           const RuleOutcomes& outcomes, WallTime now, const RetryPolicy& policy);

// Counts each rule's outcome on the service's metrics (a delivery's latency
// from the item's sighting) and tells the alerts; `newContent`: no rule had
// handled this content before, so a delivery now is the file's arrival.
void noteOutcomes(const ScanGroup& group, const RuleOutcomes& outcomes, const processingItem& item,
                  bool newContent);

// True when a rule of `group` that acted may have left the path holding
// nothing or another file (a move, a command).
bool touchesPath(const ScanGroup& group, const RuleOutcomes& outcomes);

}  // namespace dravel
