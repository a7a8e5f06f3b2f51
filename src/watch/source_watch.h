// Event-driven pickup: the source directories of the enabled groups are
// watched for change events, and a file is queued as soon as it is finished
// (closed after writing, moved in, given new attributes), between the
// passes. The passes stay the guarantee: a directory that cannot be watched
// (watch limit, a network file system) and whatever the kernel dropped wait
// for them.
#pragma once

#include "pipeline/worker.h"
#include "scan/scanner.h"

namespace dravel {

struct SourceWatchHandles {
  PassFollower* follower = nullptr;  // for the rescan driver
  LookAgain* lookAgain = nullptr;    // for the workers: min_age timers
  EventWitness* events = nullptr;    // for the passes
};

// Starts the watch's thread, which lives as long as the process; `scan` is
// what its looks queue with (its `current` is set per look).
SourceWatchHandles startSourceWatch(const ScanContext& scan);

}  // namespace dravel
