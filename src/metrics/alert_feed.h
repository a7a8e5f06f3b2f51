// What the alerts learn from the rest of the service: the rules failing in a
// row, the files set aside, the files each group took in, and whether the
// ledger's writes go through. Fed from the road of one file and the ledger,
// read by the alerts thread. Thread-safe; the per-file path takes no lock
// while no rule is failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace dravel {

// One try of rule `rule` of group `group`: delivered, failed (with the
// report, when one was made) or neither (skipped, waiting).
void noteRuleTry(std::int32_t group, std::int64_t rule, bool delivered, bool failed,
                 std::string_view error);

struct RuleStreak {
  std::int32_t group = 0;
  std::int64_t rule = 0;
  std::int64_t failures = 0;  // tries that failed since the rule last delivered
  WallTime since{};           // the first of them
  std::string lastError;      // the last report, empty when none was made
};
// The rules whose last try failed, by group and rule.
std::vector<RuleStreak> failingRules();

// A file set aside into quarantine at `path` (counted on /metrics too).
void noteQuarantined(const std::string& path);
// The files set aside lately (the newest 100), oldest first.
std::vector<std::string> quarantinedFiles();

// A file named `name` that a rule of group `group` delivered for the first
// time in its present content. The listener, when one is set, is called on
// the delivering thread and must be quick.
using ArrivalListener = void (*)(std::int32_t group, std::string_view name);
void setArrivalListener(ArrivalListener listener);
void noteArrival(std::int32_t group, std::string_view name);

// The outcome of a ledger commit; `error` is its report when it failed.
void noteLedgerWrite(bool ok, std::string_view error);
// Empty while the last commit went through; else why it did not.
std::string ledgerWriteProblem();

// The reason /healthz gives while an alert of critical severity fires;
// empty: none fires.
void setCriticalAlert(std::string reason);
std::string criticalAlert();

}  // namespace dravel
