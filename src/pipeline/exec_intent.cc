#include "pipeline/exec_intent.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "ledger/ledger.h"
#include "logging/logger.h"
#include "platform/process_mark.h"

namespace dravel {
namespace {

// A held rule is owed until an operator's redelivery; its next retry is
// put beyond any service's life, so no pass takes it up meanwhile.
constexpr auto kHeldFor = std::chrono::hours(24 * 365 * 100);

// As at an orderly stop: SIGTERM, then SIGKILL.
constexpr auto kOrphanGrace = std::chrono::seconds(5);

DeliveryResult heldResult(WallTime now) {
  DeliveryResult r;
  r.kind = DeliveryResult::Kind::kDeferred;
  r.retryAt = now + kHeldFor;
  return r;
}

}  // namespace

AfterCrash afterCrashOf(const CopyRule& rule) {
  return rule.ExecAfterCrash == "hold" ? AfterCrash::kHold : AfterCrash::kRerun;
}

bool beginCommand(const DeliveryJob& job, const std::string& command, DeliveryResult* held) {
  Ledger* ledger = job.ledger;
  if (ledger == nullptr) return true;
  const std::string& path = job.item->fullSrcFilePath;
  const std::string& hash = job.source->hash;
  const WallTime now = nowMoment().wall;
  const std::vector<CommandIntent> intents = ledger->intents(path);
  auto left = std::find_if(intents.begin(), intents.end(),
                           [&](const CommandIntent& i) { return i.rule == job.ruleKey; });
  if (left != intents.end() && groupRuns(left->group)) {
    log.warningw("Команда, прерванная остановкой службы, ещё выполняется и завершается", "ex",
                 command, "src", path, "pgid", std::to_string(left->group.group));
    endGroup(left->group, kOrphanGrace);
  }
  // An intent of another content is of a file no longer there.
  if (left != intents.end() && (left->hash.empty() || hash.empty() || left->hash == hash)) {
    if (left->held) {
      *held = heldResult(now);
      return false;
    }
    if (afterCrashOf(*job.rule) == AfterCrash::kHold) {
      CommandIntent keep = *left;
      keep.held = true;
      (void)ledger->recordIntent(path, keep);
      log.warningw("Команда прервана остановкой службы и ждёт оператора (dravel redeliver)", "ex",
                   command, "src", path);
      *held = heldResult(now);
      return false;
    }
    log.warningw("Команда прервана остановкой службы и выполняется снова: возможно, дважды", "ex",
                 command, "src", path);
  }
  CommandIntent intent;
  intent.rule = job.ruleKey;
  intent.since = now;
  intent.hash = hash;
  // Reported by the store; the command runs all the same, as without a ledger.
  (void)ledger->recordIntent(path, std::move(intent));
  return true;
}

void noteCommandGroup(const DeliveryJob& job, std::int64_t group) {
  if (job.ledger == nullptr) return;
  const ProcessMark mark = markOfGroup(group);
  if (mark.empty()) return;
  const std::string& path = job.item->fullSrcFilePath;
  for (CommandIntent intent : job.ledger->intents(path)) {
    if (intent.rule != job.ruleKey) continue;
    intent.group = mark;
    job.ledger->noteIntent(path, std::move(intent));
  }
}

}  // namespace dravel
