/*
 * Turns one item's walk through its rules into history events. passedBy and noted append to
 * pending_ in the order they are called, quarantined keeps a place and a reason, and finish hands
 * everything to recordAll as one batch. When there is no history, history_ is null and nothing is
 * gathered, though noted still stamps deliveries. finish does not clear pending_, so one object
 * serves one item.
 */
#include "pipeline/item_history.h"

namespace dravel {

// src is kept as a reference, so the caller's string must outlive this object. The first rule's
// time runs from here, including whatever happens before its outcome.
ItemHistory::ItemHistory(Ledger* ledger, const std::string& src, std::int32_t group, bool fleet,
                         SteadyNow steadyNow)
    : ledger_(ledger),
      history_(ledger != nullptr ? ledger->history() : nullptr),
      src_(src),
      group_(group),
      fleet_(fleet),
      steadyNow_(steadyNow) {
  if (history_ != nullptr) mark_ = steadyNow_();
}

// Leaves mark_ alone, so time spent passing a rule by counts towards the next outcome noted.
bool ItemHistory::passedBy(std::int64_t key, RulePlan plan) {
  if (history_ != nullptr && plan == RulePlan::kSkipDone) pending_.push_back({key, {}, {}});
  return false;
}

RuleOutcome ItemHistory::noted(std::int64_t key, RuleOutcome outcome) {
  const bool delivered = outcome.kind == RuleOutcome::Kind::kDelivered;
  if (history_ == nullptr) {
    if (delivered) outcome.doneAt = steadyNow_();
    return outcome;
  }
  // One clock reading is both this rule's end and the next one's start, so no time is lost between
  // them: outcomes noted 40 ms and 100 ms after the start take 40 and 60.
  const auto now = steadyNow_();
  if (delivered) outcome.doneAt = now;
  pending_.push_back(
      {key, outcome, std::chrono::duration_cast<std::chrono::milliseconds>(now - mark_)});
  mark_ = now;
  return outcome;
}

void ItemHistory::quarantined(std::string dst, std::string reason) {
  if (history_ != nullptr) quarantine_.emplace(std::move(dst), std::move(reason));
}

HistoryEvent ItemHistory::base(HistoryKind kind, WallTime at, const std::string& hash) const {
  HistoryEvent e;
  e.kind = kind;
  e.path = src_;
  e.at = at;
  e.group = group_;
  e.fingerprint = hash;
  return e;
}

// With a history present, item.source and item.recorded must not be null; an empty source records
// nothing.
void ItemHistory::finish(const Item& item) {
  if (history_ == nullptr) return;
  const std::optional<Source>& source = *item.source;
  const std::optional<LedgerRecord>& recorded = *item.recorded;
  if (!source) return;
  std::vector<HistoryEvent> out;
  // An epoch now means the caller gave no time, so the clock is read.
  const WallTime at = item.now != WallTime{} ? item.now : nowMoment().wall;
  const std::string hash = !source->hash.empty() ? source->hash
                           : recorded            ? recorded->hash
                                                 : std::string();
  // Once per identity: a file passed by again as it was is not seen anew.
  const bool known = recorded && recorded->identity == source->identity;
  if (!known && source->state != Source::State::kGone) {
    HistoryEvent seen = base(HistoryKind::kSeen, at, hash);
    seen.bytes = source->identity.size;
    out.push_back(std::move(seen));
  }
  // This return and the one for a failed source leave out pending_ and quarantine_, so such a file
  // gets at most two events.
  if (source->state == Source::State::kUnsettled) {
    out.push_back(base(HistoryKind::kUnsettled, at, hash));
    return history_->recordAll(std::move(out));
  }
  if (source->state == Source::State::kFailed) {
    HistoryEvent failed = base(HistoryKind::kFailed, at, hash);
    failed.detail = "the file cannot be opened or read";
    out.push_back(std::move(failed));
    return history_->recordAll(std::move(out));
  }
  // The retry times the record got, when a rule failed.
  std::optional<LedgerRecord> stored;
  // One lookup serves every failed rule. If setAside has run, the record under src_ is erased, so
  // stored stays empty and no retry time is reported.
  for (const Pending& p : pending_) {
    if (p.outcome && p.outcome->kind == RuleOutcome::Kind::kFailed && !item.movedAway) {
      stored = ledger_->lookup(src_);
      break;
    }
  }
  for (const Pending& p : pending_) {
    if (!p.outcome) {
      // Worth telling only for a file new here: on a retry of another rule
      // it says nothing new.
      if (known) continue;
      HistoryEvent e = base(HistoryKind::kSkipped, at, hash);
      e.rule = p.key;
      e.detail = "already transferred";
      out.push_back(std::move(e));
      continue;
    }
    const RuleOutcome& o = *p.outcome;
    if (fleet_ &&
        (o.kind == RuleOutcome::Kind::kDelivered || o.kind == RuleOutcome::Kind::kFailed)) {
      HistoryEvent claimed = base(HistoryKind::kClaimed, at, hash);
      claimed.rule = p.key;
      out.push_back(std::move(claimed));
    }
    HistoryEvent e = base(HistoryKind::kDelivered, at, hash);
    e.rule = p.key;
    switch (o.kind) {
      case RuleOutcome::Kind::kDelivered:
        e.target = o.target;
        e.bytes = item.size;
        e.duration = p.took;
        out.push_back(e);
        // Only the last entry can stand for the move: with two deliveries and movedAway set, the
        // events are delivered, delivered, moved away. The delivery was copied into out above, so
        // clearing bytes and duration here does not alter it.
        if (item.movedAway && &p == &pending_.back()) {
          e.kind = HistoryKind::kMovedAway;
          e.bytes = -1;
          e.duration = {};
          out.push_back(std::move(e));
        }
        break;
      case RuleOutcome::Kind::kFailed: {
        e.kind = HistoryKind::kFailed;
        e.detail = o.error;
        e.duration = p.took;
        out.push_back(e);
        const RuleState* s = stored ? stored->rule(p.key) : nullptr;
        if (s != nullptr && s->owed() && !s->waiting()) {
          HistoryEvent wait = base(HistoryKind::kRetryWaiting, at, hash);
          wait.rule = p.key;
          wait.until = s->nextRetry;
          out.push_back(std::move(wait));
        }
        break;
      }
      case RuleOutcome::Kind::kDeferred:
        e.kind = HistoryKind::kRetryWaiting;
        e.until = o.dueAgain;
        e.detail = "the destination is backing off";
        out.push_back(std::move(e));
        break;
      case RuleOutcome::Kind::kWaiting:
        e.kind = HistoryKind::kWaitingEarlier;
        out.push_back(std::move(e));
        break;
    }
  }
  if (quarantine_) {
    HistoryEvent e = base(HistoryKind::kQuarantined, at, hash);
    e.target = quarantine_->first;
    e.detail = quarantine_->second;
    out.push_back(std::move(e));
  }
  if (!out.empty()) history_->recordAll(std::move(out));
}

}  // namespace dravel
