/*
 * Decides whether a file may go on to delivery: it must have settled, its rule must be due, the
 * claim must be granted and its destination must not be backing off. A refusal is mostly logged at
 * debug level and leaves the file for later. DestinationGate also feeds the outcome of deliveries
 * back into the backoff that its waiting() consults.
 */
#include "pipeline/gates.h"

#include "logging/logger.h"
#include "process/time_pattern.h"

namespace dravel {

// Without a settle gate every file passes. A refused file is handed to lookAgain, if there is one,
// with the time it should settle.
bool passesSettleGate(SettleGate* settling, LookAgain* lookAgain, const std::string& src,
                      const FileIdentity& id, std::chrono::seconds minAge, WallTime now,
                      SettleGate::Steady steadyNow) {
  SettleGate::Steady settlesAt{};
  if (settling == nullptr || settling->settled(src, id, minAge, now, steadyNow, &settlesAt)) {
    return true;
  }
  log.debugln("Пропускаем файл - ещё изменяется", src);
  if (lookAgain != nullptr) lookAgain->lookAgainAt(src, settlesAt);
  return false;
}

// `state` is read only for kRetryLater and may be null for the other plans. Plans not named here
// pass, so a new one that should skip needs its own case.
bool passesPlan(RulePlan plan, const RuleState* state, const std::string& src) {
  switch (plan) {
    case RulePlan::kRetryLater:
      log.debugw("Пропускаем файл - повтор позже", "src", src, "retry",
                 retryText(state->nextRetry));
      return false;
    case RulePlan::kSkipDone:
      log.debugln("Пропускаем файл - уже перенесен", src);
      return false;
    case RulePlan::kNotSelected:
      return false;
    default:
      return true;
  }
}

// Only kGranted lets the file through; an unavailable ledger refuses it just as another holder
// does.
bool passesClaimGate(ClaimBroker& claims, const std::string& src, std::int64_t ruleKey,
                     const std::string& hash, const FileIdentity& id) {
  const ClaimBroker::Claim c = claims.claim(src, ruleKey, hash, id);
  switch (c.kind) {
    case ClaimBroker::Kind::kGranted:
      return true;
    case ClaimBroker::Kind::kHeld:
      log.debugw("Пропускаем файл - обрабатывает другой экземпляр", "holder", c.holder, "src", src);
      break;
    case ClaimBroker::Kind::kDone:
      log.debugln("Пропускаем файл - уже перенесен", src);
      break;
    case ClaimBroker::Kind::kUnavailable:
      log.debugln("Пропускаем файл - журнал доставок недоступен", src);
      break;
  }
  return false;
}

// Empty means the destination may be tried now; otherwise the value is when it is due again.
std::optional<WallTime> DestinationGate::waiting(const std::string& src) const {
  auto due = backoff_->waiting(destination_, now_);
  if (due) {
    log.debugw("Пропускаем файл - назначение недоступно", "dst", destination_, "retry",
               retryText(*due), "src", src);
  }
  return due;
}

// The backoff is keyed by destination, not by file, so one failure also holds back the other files
// bound there.
void DestinationGate::failed() {
  const WallTime due = backoff_->failed(destination_, now_, policy_);
  log.infow("Назначение недоступно, файлы для него ждут повтора", "dst", destination_, "retry",
            retryText(due));
}

void DestinationGate::succeeded() { backoff_->succeeded(destination_); }

// The order matters: the rescan interval first, then the maximum, both counted in seconds.
RetryPolicy retryPolicyOf(const Config& cfg) {
  return RetryPolicy{std::chrono::seconds(cfg.RescanInterval),
                     std::chrono::seconds(cfg.RetryMaxInterval)};
}

std::string retryText(WallTime t) { return formatTimePattern("%Y-%m-%d %H:%M:%S", t); }

}  // namespace dravel
