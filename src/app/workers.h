// The workers: threads that take queued files and handle them, started once
// and living as long as the process.
#pragma once

#include "config/config.h"
#include "pipeline/worker.h"

namespace dravel {

// Starts `count` workers sharing `ctx`.
void startWorkers(const WorkerContext& ctx, ConfigInt count);

}  // namespace dravel
