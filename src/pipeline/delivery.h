// One delivery per rule mode (copy and move, SFTP upload, exec command)
// behind one small interface. The worker has made the destination
// directory, applied the ifexists policy where the name is looked at first,
// and opened or fingerprinted the source as the mode asks (rule_plan's
// ModeTraits) before it calls deliver().
#pragma once

#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "ledger/ledger.h"
#include "logging/logger.h"
#include "pipeline/destination_dir.h"
#include "pipeline/gates.h"
#include "pipeline/processing_item.h"
#include "pipeline/source.h"

namespace dravel {

struct DeliveryJob {
  const processingItem* item = nullptr;
  const CopyRule* rule = nullptr;
  const Source* source = nullptr;
  std::string dst = {};     // the destination path (copy, move)
  std::string dstDir = {};  // its directory (exec's %d)
  // The ifexists policy applies only where the name turns out to be taken.
  bool nameFirst = false;
  DestinationDir* dir = nullptr;    // made for this rule
  DestinationGate* gate = nullptr;  // null: the mode holds no destination back
  Logger::Hold* hold = nullptr;     // the item's held log lines; null: none
  Ledger* ledger = nullptr;         // for exec's command intents; null: none kept
  ConfigInt ruleKey = 0;
};

struct DeliveryResult {
  enum class Kind { kDelivered, kFailed, kDeferred };
  Kind kind = Kind::kFailed;  // kFailed: reported by the delivery
  std::string target;         // kDelivered: where to
  WallTime retryAt{};         // kDeferred: when the destination is due again
  // kDelivered, for a source whose fingerprint was owed: the fingerprint of
  // the bytes sent, when the delivery took it. Empty: none taken.
  std::string fingerprint;
  // kDelivered: the fingerprint taken alongside the copy cannot stand for
  // the content delivered (the source changed meanwhile, or the read
  // failed): nothing is recorded, so the file is handled again.
  bool contentUnsure = false;
};

class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual DeliveryResult deliver(const DeliveryJob& job) = 0;
};

// The deliveries by mode; a null entry (kUnknown) fails the rule.
struct Deliveries {
  Delivery* copy = nullptr;
  Delivery* move = nullptr;
  Delivery* sftp = nullptr;
  Delivery* exec = nullptr;

  Delivery* forMode(RuleMode mode) const;
  // The rule's; null (reported) for a mode that is none of the four.
  Delivery* forRule(const CopyRule& rule) const;
};

// The real ones, shared by every worker (they keep no state).
const Deliveries& standardDeliveries();

}  // namespace dravel
