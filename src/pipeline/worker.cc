#include "pipeline/worker.h"

#include <map>
#include <optional>
#include <string>

#include "base/path_rules.h"
#include "config/mask.h"
#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "pipeline/destination_dir.h"
#include "pipeline/if_exists.h"
#include "pipeline/record_update.h"
#include "pipeline/rule_plan.h"
#include "pipeline/source.h"
#include "platform/process_exit.h"
#include "process/paths.h"

namespace dravel {
namespace {

// A small file's records are written together when it is done; a large
// one's as they come, so a long copy shows what it is doing.
constexpr std::int64_t kHeldLogSize = 1 << 20;

ClaimBroker& soloClaims() {
  static ClaimBroker* const solo = newSoloClaimBroker().release();
  return *solo;
}

// One item's walk through the stages: the look at the source (by the first
// rule that selects it), then per rule its plan, the gates and the delivery;
// at the end the record.
class ItemRun {
 public:
  ItemRun(const WorkerContext& ctx, const processingItem& item)
      : ctx_(ctx),
        item_(item),
        src_(item.fullSrcFilePath),
        group_(*item.scangroup),
        claims_(ctx.claims != nullptr ? *ctx.claims : soloClaims()),
        deliveries_(ctx.deliveries != nullptr ? *ctx.deliveries : standardDeliveries()),
        looksFirst_(ctx.looksFirst != nullptr && ctx.looksFirst()) {}

  void run() {
    if (item_.size <= kHeldLogSize) hold_.emplace(log);
    log.debugln("Проверяем файл", src_);
    for (ConfigInt key : group_.getRuleKeys()) {
      if (applyRule(key, group_.Rules.at(key))) break;
    }
    for (const auto& [key, o] : outcomes_) {
      noteRuleOutcome(static_cast<std::size_t>(group_.Index), key, group_.Rules.at(key).Mode,
                      o.kind == RuleOutcome::Kind::kDelivered, o.kind == RuleOutcome::Kind::kFailed,
                      item_.size);
    }
    record();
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
    switch (planRule(true, facts_, state, now)) {
      case RulePlan::kRetryLater:
        log.debugw("Пропускаем файл - повтор позже", "src", src_, "retry",
                   retryText(state->nextRetry));
        return false;
      case RulePlan::kSkipDone:
        log.debugln("Пропускаем файл - уже перенесен", src_);
        return false;
      default:
        break;
    }
    if (!passesClaimGate(claims_, src_, key, source_->hash, source_->identity)) return false;
    log.infoln(src_);
    DeliveryJob job;
    job.item = &item_;
    job.rule = &rule;
    job.source = &*source_;
    if (Error err = getAbsPathCachedWd(rule.DstDir, item_.srcFile, &job.dst); !err.ok()) {
      errorln("Ошибка вычисления абсолютного пути", rule.DstDir, err);
      return failed(key);
    }
    job.dstDir = dirPart(job.dst);
    const ModeTraits traits = traitsOf(rule.Kind);
    std::optional<DestinationGate> gate;
    if (traits.directoryDestination) {
      gate.emplace(ctx_.destinations, policy(), job.dstDir, moment().wall);
      if (auto due = gate->waiting(src_)) {
        outcomes_[key] = RuleOutcome{RuleOutcome::Kind::kDeferred, {}, *due};
        return false;
      }
      job.gate = &*gate;
    }
    DestinationDir dir(ctx_.steadyNow());
    job.dir = &dir;
    if (Error err = dir.make(job.dstDir, traits.directoryDestination); !err.ok()) {
      errorln("Ошибка создания каталога-назначения", src_, job.dstDir, err);
      if (gate) gate->failed();
      return failed(key);
    }
    job.nameFirst = triesNameFirst(rule, item_.size, looksFirst_);
    if (traits.checksExisting && !job.nameFirst) {
      switch (checkExisting(rule, job.dst)) {
        case Existing::kGoOn:
          break;
        case Existing::kSkip:
          return false;
        case Existing::kFailed:
          return failed(key);
      }
    }
    if (traits.needsOpenSource && !openSource(&*source_, src_)) return false;
    // What is recorded is the content before any rule other than a move
    // acted on it; an upload fingerprints what it reads.
    if (traits.fingerprintFirst && !owedFingerprint()) return true;
    Delivery* delivery = deliveries_.forMode(rule.Kind);
    if (delivery == nullptr) {
      errorln("Неизвестный режим", rule.Mode);
      return failed(key);
    }
    job.hold = hold_ ? &*hold_ : nullptr;
    DeliveryResult r = delivery->deliver(job);
    if (r.kind == DeliveryResult::Kind::kDeferred) {
      outcomes_[key] = RuleOutcome{RuleOutcome::Kind::kDeferred, {}, r.retryAt};
      return false;
    }
    if (r.kind == DeliveryResult::Kind::kFailed) return failed(key);
    if (!source_->hashed && !r.fingerprint.empty()) {
      source_->hash = std::move(r.fingerprint);
      source_->takenAt = moment().wall;
      source_->hashed = true;
    }
    processed_ = true;
    movedAway_ = traits.endsLoop;
    outcomes_[key] = RuleOutcome{RuleOutcome::Kind::kDelivered, std::move(r.target), {}};
    return traits.endsLoop;
  }

  // The source stage, for the first rule that selects the file: with
  // nothing recorded to compare with, a move needs no fingerprint, and an
  // upload takes it from the bytes it sends.
  void look(const CopyRule& rule) {
    recorded_ = ctx_.ledger->lookup(src_);
    const bool deferHash = defersFingerprint(rule.Kind, recorded_ && !recorded_->hash.empty(),
                                             claims_.claimsByContent());
    keepContent_ = traitsOf(rule.Kind).keepsContent;
    source_ = lookAtSource(src_, recorded_, deferHash);
    if (source_->state == Source::State::kReady && !source_->hashed) {
      const Moment lookedAt = ctx_.now();
      if (!passesSettleGate(ctx_.settling, ctx_.lookAgain, src_, source_->identity,
                            std::chrono::seconds{group_.MinAge}, lookedAt.wall, ctx_.steadyNow())) {
        source_->state = Source::State::kUnsettled;
      } else if (!deferHash) {
        takeFingerprint(&*source_, src_, lookedAt.wall, keepContent_);
      }
    }
    if (source_->state == Source::State::kReady) {
      facts_ = recordFacts(recorded_, source_->hash, group_.Index);
    }
  }

  bool owedFingerprint() {
    return dravel::owedFingerprint(&*source_, src_, moment().wall, keepContent_);
  }

  bool failed(ConfigInt key) {
    outcomes_[key] = RuleOutcome{RuleOutcome::Kind::kFailed, {}, {}};
    return false;
  }

  RetryPolicy policy() const {
    const Config* cfg = item_.config != nullptr ? item_.config : ctx_.cfg;
    return RetryPolicy{std::chrono::seconds(cfg->RescanInterval),
                       std::chrono::seconds(cfg->RetryMaxInterval)};
  }

  // The clock, read once per item.
  const Moment& moment() {
    if (!now_) now_ = ctx_.now();
    return *now_;
  }

  // A path we moved away leaves no record; a look that changed nothing
  // writes nothing.
  void record() {
    if (movedAway_) {
      ctx_.ledger->erase(src_);
      return;
    }
    if (!source_ || source_->state != Source::State::kReady) return;
    // A move that did not happen leaves the fingerprint still to take.
    if (!owedFingerprint()) return;
    const WallTime now = outcomes_.empty() ? WallTime{} : moment().wall;
    LedgerRecord rec = updatedRecord(recorded_, facts_, source_->fingerprint(), group_.Index,
                                     processed_, outcomes_, now, policy());
    if (recorded_ && rec == *recorded_) return;
    // After a move or a command the path may hold nothing or a newcomer,
    // judged on its own at the next scan. Copies and uploads leave it be.
    bool pathTouched = false;
    for (const auto& o : outcomes_)
      pathTouched |= traitsOf(group_.Rules.at(o.first).Kind).touchesPath;
    FileInfo info;
    if (pathTouched && (!linkStatus(src_, &info).ok() || !info.isRegular)) return;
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
  std::optional<Moment> now_;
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
