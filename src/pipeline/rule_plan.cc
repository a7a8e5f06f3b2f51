/*
 * Turns a ledger record into a decision for each rule, and a rule's mode into what it needs of the
 * file. recordFacts reduces the record to three flags, which planRule weighs with the rule's own
 * state. ownsNothing feeds planRule from a directory listing instead of a hash, so that both
 * routes decide by the same code.
 */
#include "pipeline/rule_plan.h"

namespace dravel {

RecordFacts recordFacts(const std::optional<LedgerRecord>& recorded, const std::string& hash,
                        std::int32_t group) {
  RecordFacts f;
  // An empty recorded hash never counts as a match, even against an empty `hash`. The two flags
  // below depend on this one, which also guards their access to `recorded`.
  f.sameContent = recorded && !recorded->hash.empty() && recorded->hash == hash;
  f.handled = f.sameContent && recorded->handled;
  f.ownGroup = f.sameContent && recorded->group == group;
  return f;
}

RulePlan planRule(bool selected, const RecordFacts& record, const RuleState* ruleState,
                  WallTime now) {
  if (!selected) return RulePlan::kNotSelected;
  if (!record.sameContent) return RulePlan::kHandle;
  // Another group's state may carry the same rule key, so it is ignored.
  const RuleState* owed = record.ownGroup ? ruleState : nullptr;
  if (owed != nullptr && owed->cleared()) return RulePlan::kHandleAgain;
  if (owed != nullptr && owed->owed()) {
    // A retry time equal to `now` is due. A waiting rule has a zero retry time, so it is tried
    // again on each pass.
    return now < owed->nextRetry ? RulePlan::kRetryLater : RulePlan::kRetryNow;
  }
  return record.handled ? RulePlan::kSkipDone : RulePlan::kHandle;
}

bool ownsNothing(const RecordHead& recorded, const FileIdentity& listed, std::int32_t group) {
  RecordFacts f;
  // The content isn't read here: identity and the time of the fingerprint must vouch for it. If
  // they don't, planRule answers kHandle and the result is false.
  f.sameContent = recorded.hashed && fingerprintFits(recorded.identity, recorded.takenAt, listed);
  f.handled = recorded.handled;
  f.ownGroup = recorded.group == group;
  // Some rule of the group owes a retry or was cleared: which one, and
  // whether it is due, the worker sees; a cleared state stands for them all.
  static const RuleState kOwedSomething{};
  // The time has no effect, since a cleared state is decided before any retry time is compared.
  return planRule(true, f, recorded.owesAny ? &kOwedSomething : nullptr, WallTime::min()) ==
         RulePlan::kSkipDone;
}

ModeTraits traitsOf(RuleMode mode) {
  ModeTraits t;
  switch (mode) {
    case RuleMode::kCopy:
      t.keepsContent = t.needsOpenSource = t.fingerprintFirst = true;
      t.checksExisting = t.directoryDestination = true;
      break;
    case RuleMode::kMove:
      t.mayDeferFingerprint = t.checksExisting = t.directoryDestination = true;
      t.endsLoop = t.touchesPath = t.removesSource = true;
      break;
    case RuleMode::kSftp:
      t.mayDeferFingerprint = t.needsOpenSource = t.checksExisting = true;
      break;
    case RuleMode::kExec:
      t.fingerprintFirst = t.touchesPath = true;
      break;
    case RuleMode::kUnknown:
      // Reported when it would act; the content is fingerprinted first, as
      // for any rule that is not a move or an upload.
      t.fingerprintFirst = t.checksExisting = true;
      break;
  }
  return t;
}

bool defersFingerprint(RuleMode mode, bool recordHasFingerprint, bool claimsByContent) {
  // A recorded fingerprint has to be compared before the rule acts, so nothing may be deferred.
  if (recordHasFingerprint) return false;
  return mode == RuleMode::kMove || (mode == RuleMode::kSftp && !claimsByContent);
}

bool defersFingerprint(const CopyRule& rule, std::int64_t size, bool recordHasFingerprint,
                       bool claimsByContent) {
  if (defersFingerprint(rule.Kind, recordHasFingerprint, claimsByContent)) return true;
  return !recordHasFingerprint && !claimsByContent && fingerprintsAlongside(rule, size);
}

bool fingerprintsAlongside(const CopyRule& rule, std::int64_t size) {
  // The bound is exclusive: a copy of exactly 1048576 bytes is fingerprinted first, one byte more
  // goes alongside.
  return rule.Kind == RuleMode::kCopy && !rule.Verify && size > kAlongsideFingerprintSize;
}

bool triesNameFirst(const CopyRule& rule, std::int64_t size, bool lookFirst) {
  if (rule.IfExists != "replace" || lookFirst) return false;
  // Here the bound is inclusive, so a copy of 1048576 bytes still tries the name first. A move
  // does so at any size.
  return rule.Kind == RuleMode::kMove ||
         (rule.Kind == RuleMode::kCopy && size <= kNameFirstCopySize);
}

}  // namespace dravel
