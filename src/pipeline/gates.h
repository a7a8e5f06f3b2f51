// The gates a file passes before a rule delivers it. Each decides one thing
// and logs its own verdict:
//   settle       - has the file stopped changing (the group's min_age)?
//   plan         - does the rule's plan (rule_plan) let it act now?
//   claim        - does this instance handle the (file, rule) pair?
//   destination  - is the rule's destination due, or still backing off
//                  after failures?
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "ledger/claim_broker.h"
#include "ledger/ledger.h"
#include "pipeline/rule_plan.h"
#include "platform/file_system.h"
#include "process/retry_backoff.h"
#include "process/settle_gate.h"

namespace dravel {

// Takes a file that is not settled yet (min_age) to be looked at again once
// it will have settled, rather than at the next pass.
class LookAgain {
 public:
  virtual ~LookAgain() = default;
  virtual void lookAgainAt(const std::string& fullSrcFilePath,
                           std::chrono::steady_clock::time_point when) = 0;
};

// True when `src`, whose identity is `id`, counts as settled at `now`
// (`settling` null: always). Otherwise logs it and hands it to `lookAgain`
// (when given) for the moment it will have settled.
bool passesSettleGate(SettleGate* settling, LookAgain* lookAgain, const std::string& src,
                      const FileIdentity& id, std::chrono::seconds minAge, WallTime now,
                      SettleGate::Steady steadyNow);

// True when the rule's plan lets it act now; otherwise logs why it passes
// the file by (`state`: the rule's record, for a retry's time).
bool passesPlan(RulePlan plan, const RuleState* state, const std::string& src);

// True when this instance holds the claim on (src, rule): in a fleet the
// instance holding it handles the pair, the others pass it by quietly.
bool passesClaimGate(ClaimBroker& claims, const std::string& src, std::int64_t ruleKey,
                     const std::string& hash, const FileIdentity& id);

// One rule's destination (a directory) for the backoff shared by every
// worker: files bound for a destination that failed wait for its retry
// instead of failing one by one.
class DestinationGate {
 public:
  DestinationGate(DestinationBackoff* backoff, const RetryPolicy& policy, std::string destination,
                  WallTime now)
      : backoff_(backoff), policy_(policy), destination_(std::move(destination)), now_(now) {}

  // When the destination is still waiting: the moment it is due (logged
  // for `src`).
  std::optional<WallTime> waiting(const std::string& src) const;
  // After a failure at the destination: it waits (logged).
  void failed();
  void succeeded();

 private:
  DestinationBackoff* backoff_;
  RetryPolicy policy_;
  std::string destination_;
  WallTime now_;
};

// The retry timing of the configuration a group was scanned under.
RetryPolicy retryPolicyOf(const Config& cfg);

// How a retry time is shown in the log.
std::string retryText(WallTime t);

}  // namespace dravel
