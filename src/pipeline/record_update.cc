/*
 * Folds what the rules did with an item into its ledger record and the metrics. updatedRecord
 * builds the new record from the old one and the outcomes but does not store it; noteOutcomes
 * reports outcomes, and touchesPath looks at the kinds of their rules. The last two find rules
 * with Rules.at, which throws on a missing key, so the outcomes must come from the group passed
 * in.
 */
#include "pipeline/record_update.h"

#include <algorithm>
#include <cstdint>

#include "metrics/alert_feed.h"
#include "metrics/service_metrics.h"

namespace dravel {

LedgerRecord updatedRecord(const std::optional<LedgerRecord>& recorded, const RecordFacts& record,
                           const Fingerprint& fp, std::int32_t group, bool processed,
                           const RuleOutcomes& outcomes, WallTime now, const RetryPolicy& policy) {
  // New content starts from a blank record, so earlier deliveries and failures do not carry over
  // to it.
  LedgerRecord rec = record.sameContent && recorded ? *recorded : LedgerRecord{};
  rec.hash = fp.hash;
  rec.identity = fp.identity;
  rec.takenAt = fp.takenAt;
  // Another group's rule states are dropped only when the content is new or this group's rules
  // acted; otherwise they stay as they are.
  if (!record.ownGroup && (!record.sameContent || !outcomes.empty())) {
    rec.group = group;
    rec.rules.clear();
  }
  rec.handled = rec.handled || processed;
  for (const auto& [key, o] : outcomes) {
    RuleState& rs = rec.ruleFor(key);
    switch (o.kind) {
      case RuleOutcome::Kind::kDelivered:
        rs.deliveredAt = now;
        rs.target = o.target;
        rs.failures = 0;
        rs.nextRetry = {};
        rs.lastError.clear();
        break;
      case RuleOutcome::Kind::kFailed:
        if (!o.error.empty()) rs.lastError = o.error;
        // Counted before the policy is asked: a rule with 2 failures goes to 3, and nextRetry gets
        // 3.
        ++rs.failures;
        rs.nextRetry = policy.nextRetry(now, rs.failures);
        break;
      case RuleOutcome::Kind::kDeferred:
        // Keeps at least 1 failure without adding an attempt: 0 becomes 1, 4 stays 4.
        rs.failures = std::max(rs.failures, std::int32_t{1});
        rs.nextRetry = o.dueAgain;
        break;
      case RuleOutcome::Kind::kWaiting:
        // Owed, due whenever the file is looked at again: the earlier
        // rule's own retry brings the item back.
        rs.failures = std::max(rs.failures, std::int32_t{1});
        rs.nextRetry = {};
        break;
    }
  }
  return rec;
}

void noteOutcomes(const ScanGroup& group, const RuleOutcomes& outcomes, const processingItem& item,
                  bool newContent) {
  using Steady = std::chrono::steady_clock::time_point;
  bool delivered = false;
  for (const auto& [key, o] : outcomes) {
    const bool handled = o.kind == RuleOutcome::Kind::kDelivered;
    const bool failed = o.kind == RuleOutcome::Kind::kFailed;
    std::optional<std::chrono::nanoseconds> latency;
    if (handled && item.seenAt != Steady{} && o.doneAt != Steady{})
      latency = o.doneAt - item.seenAt;
    noteRuleOutcome(group.Name.empty() ? std::to_string(group.Index) : group.Name, key,
                    group.Rules.at(key).Mode, handled, failed, item.size, latency);
    noteRuleTry(group.Index, key, handled, failed, o.error);
    delivered = delivered || handled;
  }
  // One arrival per item however many rules delivered it, and none when the content is not new.
  if (delivered && newContent) noteArrival(group.Index, item.srcFile);
}

bool touchesPath(const ScanGroup& group, const RuleOutcomes& outcomes) {
  return std::any_of(outcomes.begin(), outcomes.end(), [&](const auto& o) {
    return traitsOf(group.Rules.at(o.first).Kind).touchesPath;
  });
}

}  // namespace dravel
