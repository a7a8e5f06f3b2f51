#include "pipeline/worker.h"

#include <optional>
#include <string>

#include "config/mask.h"
#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "pipeline/destination.h"
#include "pipeline/destination_dir.h"
#include "pipeline/item_history.h"
#include "pipeline/quarantine.h"
#include "pipeline/record_update.h"
#include "pipeline/removal_gate.h"
#include "pipeline/rule_plan.h"
#include "pipeline/source.h"
#include "platform/process_exit.h"

namespace dravel {
namespace {

// A small file's records are written together when it is done; a large
// one's as they come, so a long copy shows what it is doing.
constexpr std::int64_t kHeldLogSize = 1 << 20;

// One item's walk through the stages: the look at the source (by the first
// rule that selects it), then per rule its plan, the gates and the delivery;
// at the end the record.
class ItemRun {
  using Kind = RuleOutcome::Kind;

 public:
  ItemRun(const WorkerContext& ctx, const processingItem& item)
      : ctx_(ctx),
        item_(item),
        src_(item.fullSrcFilePath),
        group_(*item.scangroup),
        claims_(*ctx.claims),
        deliveries_(ctx.deliveries != nullptr ? *ctx.deliveries : standardDeliveries()),
        looksFirst_(ctx.looksFirst != nullptr && ctx.looksFirst()) {}

  void run() {
    if (item_.size <= kHeldLogSize) hold_.emplace(log);
    log.debugln("Проверяем файл", src_);
    for (ConfigInt key : group_.getRuleKeys()) {
      if (applyRule(key, group_.Rules.at(key))) break;
    }
    noteOutcomes(group_, outcomes_, item_, !facts_.handled);
    record();
    history_.finish({&recorded_, &source_, item_.size, movedAway_, now_ ? now_->wall : WallTime{}});
    // The statistics record goes out with the item's (one write), and all
    // of them before the item counts.
    if (processed_ && ctx_.savestatchan != nullptr) ctx_.savestatchan->put(item_);
    hold_.reset();
    claims_.releaseClaims(src_);
  }

 private:
  // Returns true when the rule loop must end.
  bool applyRule(ConfigInt key, const CopyRule& rule) {
    if (!needProcess(item_.srcFile, item_.scangroup.get(), *ctx_.cfg, rule)) {
      log.debugln("Пропускаем файл", src_);
      return false;
    }
    if (!source_) look(rule);
    if (source_->state != Source::State::kReady) return true;  // nothing for any rule
    const RuleState* state = facts_.ownGroup ? recorded_->rule(key) : nullptr;
    // The clock is read only where an owed retry asks for it.
    const WallTime now = state != nullptr && state->owed() ? moment().wall : WallTime::min();
    const RulePlan plan = planRule(true, facts_, state, now);
    if (earlier_.waits(key, rule, plan, src_)) return note(key, Kind::kWaiting);
    if (!passesPlan(plan, state, src_)) return history_.passedBy(key, plan);
    if (!passesClaimGate(claims_, src_, key, source_->hash, source_->identity)) return false;
    log.infoln(src_);
    DeliveryJob job{
        .item = &item_, .rule = &rule, .source = &*source_, .ledger = ctx_.ledger, .ruleKey = key};
    if (!destinationPath(rule, item_, &job)) return failed(key);
    const ModeTraits traits = traitsOf(rule.Kind);
    std::optional<DestinationGate> gate;
    if (traits.directoryDestination) {
      gate.emplace(ctx_.destinations, policy(), job.dstDir, moment().wall);
      if (auto due = gate->waiting(src_)) return note(key, Kind::kDeferred, *due);
      job.gate = &*gate;
    }
    DestinationDir dir(ctx_.steadyNow());
    job.dir = &dir;
    const Existing existing = prepareDestination(rule, traits, item_.size, looksFirst_, &job);
    if (existing == Existing::kSkip) earlier_.settleLast();
    if (existing != Existing::kGoOn) return existing == Existing::kFailed && failed(key);
    if (traits.needsOpenSource && !openSource(&*source_, src_)) return false;
    // Fingerprinted before the rule acts, unless a move, upload or large copy takes it itself.
    if (traits.fingerprintFirst && !fingerprintsAlongside(rule, source_->identity.size) &&
        !owedFingerprint(&*source_, src_, moment().wall, keepContent_))
      return true;
    Delivery* delivery = deliveries_.forRule(rule);
    if (delivery == nullptr) return failed(key);
    job.hold = hold_ ? &*hold_ : nullptr;
    DeliveryResult r = delivery->deliver(job);
    if (r.kind == DeliveryResult::Kind::kDeferred) return note(key, Kind::kDeferred, r.retryAt);
    if (r.kind == DeliveryResult::Kind::kFailed) return failed(key);
    adoptFingerprint(&*source_, std::move(r.fingerprint), moment().wall, r.contentUnsure);
    processed_ = true;
    movedAway_ = traits.endsLoop;
    earlier_.settleLast();
    note(key, Kind::kDelivered, {}, std::move(r.target));
    return traits.endsLoop;
  }

  // The source stage, for the first rule that selects the file: with nothing recorded to
  // compare with, a move needs no fingerprint, and an upload takes it from the bytes it sends.
  void look(const CopyRule& rule) {
    recorded_ = ctx_.ledger->lookup(src_);
    keepContent_ = traitsOf(rule.Kind).keepsContent;
    const SourceLook look{
        .recorded = &recorded_,
        .deferHash = defersFingerprint(rule, item_.size, recorded_ && !recorded_->hash.empty(),
                                       claims_.claimsByContent()),
        .keepContent = keepContent_,
        .settling = ctx_.settling,
        .lookAgain = ctx_.lookAgain,
        .minAge = std::chrono::seconds{group_.MinAge},
        .now = ctx_.now,
        .steadyNow = ctx_.steadyNow};
    source_ = lookAtItemSource(src_, look);
    if (source_->state == Source::State::kReady) {
      facts_ = recordFacts(recorded_, source_->hash, group_.Index);
    }
  }

  // Notes what rule `key` did; false: the rule loop goes on.
  bool note(ConfigInt key, Kind kind, WallTime due = {}, std::string target = {},
            std::string error = {}) {
    outcomes_[key] = history_.noted(key, {kind, std::move(target), due, std::move(error)});
    return false;
  }
  bool failed(ConfigInt key) { return note(key, Kind::kFailed, {}, {}, errors_.take()); }
  RetryPolicy policy() const { return retryPolicyOf(item_.config ? *item_.config : *ctx_.cfg); }

  // The clock, read once per item.
  const Moment& moment() {
    if (!now_) now_ = ctx_.now();
    return *now_;
  }

  // A path we moved away leaves no record; a look that changed nothing
  // writes nothing.
  void record() {
    if (movedAway_) return ctx_.ledger->erase(src_);
    if (!source_ || source_->state != Source::State::kReady) return;
    // A move that did not happen leaves the fingerprint still to take.
    if (!owedFingerprint(&*source_, src_, moment().wall, keepContent_)) return;
    const WallTime now = outcomes_.empty() ? WallTime{} : moment().wall;
    LedgerRecord rec = updatedRecord(recorded_, facts_, source_->fingerprint(), group_.Index,
                                     processed_, outcomes_, now, policy());
    if (recorded_ && rec == *recorded_) return;
    // After a move or a command the path may hold nothing or a newcomer,
    // judged on its own at the next scan. Copies and uploads leave it be.
    FileInfo info;
    if (touchesPath(group_, outcomes_) && (!linkStatus(src_, &info).ok() || !info.isRegular))
      return;
    if (setAsideIfDue(src_, group_, outcomes_, rec, now, *ctx_.ledger, &history_)) return;
    if (processed_) log.debugw("Сохраняем отпечаток", "hash", source_->hash, "srcAdr", src_);
    ctx_.ledger->store(src_, std::move(rec));
  }

  const WorkerContext& ctx_;
  const processingItem& item_;
  const std::string& src_;
  const ScanGroup& group_;
  ClaimBroker& claims_;
  const Deliveries& deliveries_;
  const bool looksFirst_;                 // the caller's debug-level policy
  std::optional<Logger::Hold> hold_;      // while the item's records wait
  std::optional<LedgerRecord> recorded_;  // as the item found it
  std::optional<Source> source_;          // looked at by the first selecting rule
  RecordFacts facts_;                     // what the record says of this content
  bool keepContent_ = false;              // the first selecting rule copies
  bool processed_ = false;                // some rule delivered
  bool movedAway_ = false;                // a move succeeded and ended the rule loop
  RuleOutcomes outcomes_;                 // what each rule that acted did
  EarlierRules earlier_;                  // the selecting rules met so far
  ErrorCapture errors_;                   // the last report, for a failure's record
  std::optional<Moment> now_;
  ItemHistory history_{ctx_.ledger, src_, group_.Index, claims_.claimsByContent(), ctx_.steadyNow};
};

}  // namespace

void handleItem(const WorkerContext& ctx, const processingItem& item) {
  const WorkScope scope;
  const WorkerBusy busy;
  ItemRun(ctx, item).run();
  ctx.processing->del(item.fullSrcFilePath);
}

void processItem(const WorkerContext& ctx) {
  for (;;) handleItem(ctx, ctx.processingchan->take());
}

}  // namespace dravel
