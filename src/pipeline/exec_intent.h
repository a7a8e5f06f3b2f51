// The intent of an exec rule's command, committed before the command
// starts, so a restart after a crash knows which commands may have run: such
// a command runs again with a warning (exec_after_crash: rerun, the default)
// or waits for an operator's `dravel redeliver` (hold).
#pragma once

#include <string>

#include "pipeline/delivery.h"

namespace dravel {

enum class AfterCrash { kRerun, kHold };
// The rule's exec_after_crash; anything but "hold" reruns.
AfterCrash afterCrashOf(const CopyRule& rule);

// Before `command` starts for `job`: true when it may start, its intent
// durable in the job's ledger (or, that failing, reported); false when it
// is held, *held then the rule's result.
// A command left running by a service that died is ended first, so the two
// never run at once.
bool beginCommand(const DeliveryJob& job, const std::string& command, DeliveryResult* held);

// Once the command runs: its process group joins its intent, for a restart.
void noteCommandGroup(const DeliveryJob& job, std::int64_t group);

}  // namespace dravel
