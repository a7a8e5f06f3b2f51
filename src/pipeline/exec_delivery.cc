/*
 * Runs a rule's shell command on a source file and turns its outcome into a delivery result. The
 * intent is recorded before the command starts, and its process group is added once it runs, so a
 * later start can tell what was interrupted.
 */
#include "pipeline/exec_delivery.h"

#include "logging/logger.h"
#include "pipeline/exec_intent.h"
#include "platform/subprocess.h"
#include "process/exec_command.h"

namespace dravel {
namespace {

class ExecDelivery final : public Delivery {
 public:
  DeliveryResult deliver(const DeliveryJob& job) override {
    // A command may take long: what waits is written first.
    if (job.hold != nullptr) job.hold->release();
    const processingItem& item = *job.item;
    const std::string command =
        buildExecCommand(job.rule->Exec, item.fullSrcFilePath, job.dstDir, item.srcFile);
    // On false the command is not started, and the deferred result filled in by beginCommand()
    // goes back as it is.
    if (DeliveryResult held; !beginCommand(job, command, &held)) return held;
    CommandLimits limits = execLimits(*job.rule);
    // Must follow beginCommand(): the group is only added to an intent already recorded for this
    // rule.
    limits.started = [&job](std::int64_t group) { noteCommandGroup(job, group); };
    const CommandResult result = runShellCommand(
        command, limits, execEnvironment(item.fullSrcFilePath, job.dstDir, item.srcFile));
    DeliveryResult r;
    if (!result.ok()) {
      errorln("Ошибка выполнения команды", item.fullSrcFilePath, command, result.describe(),
              lastLines(result.outputTail, 5));
      // Still kFailed, the default kind of a fresh result.
      return r;
    }
    log.infow("Файл обработан командой", "ex", command);
    fileLog.infow("Файл обработан командой", "ex", command, "src", item.fullSrcFilePath);
    r.kind = DeliveryResult::Kind::kDelivered;
    r.target = command;
    return r;
  }
};

}  // namespace

std::unique_ptr<Delivery> newExecDelivery() { return std::make_unique<ExecDelivery>(); }

}  // namespace dravel
