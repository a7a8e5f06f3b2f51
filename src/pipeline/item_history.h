// The history stage: what one item's walk did, as events of the file's
// history (seen, not settled, claimed, delivered, skipped, failed, waiting,
// moved away). Gathered while the rules act and recorded once the record
// is stored, so a failure's event carries the retry time the record got.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/history.h"
#include "ledger/ledger.h"
#include "pipeline/record_update.h"
#include "pipeline/rule_plan.h"
#include "pipeline/source.h"

namespace dravel {

class ItemHistory {
 public:
  using SteadyNow = std::chrono::steady_clock::time_point (*)();

  // `ledger`'s history takes the events (none when it keeps none); `fleet`:
  // the rules that acted held a claim of a shared ledger.
  ItemHistory(Ledger* ledger, const std::string& src, std::int32_t group, bool fleet,
              SteadyNow steadyNow);

  // A rule the plan passes by: counts as skipped when it was done already.
  // Returns false (the rule loop goes on).
  bool passedBy(std::int64_t key, RulePlan plan);
  // A rule's outcome, timed from the previous one (or the item's start); a
  // delivery comes back stamped with the moment it was noted.
  RuleOutcome noted(std::int64_t key, RuleOutcome outcome);

  // The file was set aside in quarantine at `dst`, for `reason`.
  void quarantined(std::string dst, std::string reason);

  struct Item {
    const std::optional<LedgerRecord>* recorded = nullptr;  // as the item found it
    const std::optional<Source>* source = nullptr;
    std::int64_t size = 0;
    bool movedAway = false;
    WallTime now{};
  };
  // Records the item's events; reads the path's record as stored now for
  // the retry times of failed rules.
  void finish(const Item& item);

 private:
  struct Pending {
    std::int64_t key;
    std::optional<RuleOutcome> outcome;  // empty: skipped as done
    std::chrono::milliseconds took{0};
  };
  HistoryEvent base(HistoryKind kind, WallTime at, const std::string& hash) const;

  Ledger* const ledger_;
  History* const history_;
  const std::string& src_;
  const std::int32_t group_;
  const bool fleet_;
  const SteadyNow steadyNow_;
  std::chrono::steady_clock::time_point mark_;
  std::vector<Pending> pending_;
  std::optional<std::pair<std::string, std::string>> quarantine_;  // where to, why
};

}  // namespace dravel
