// The destination stage of a rule: where it delivers, the directory made,
// and the name checked against the ifexists policy where it is looked at
// first. The destination gate (backoff) sits between the path and the
// directory; the worker holds it.
#pragma once

#include "config/config.h"
#include "pipeline/delivery.h"
#include "pipeline/if_exists.h"
#include "pipeline/rule_plan.h"

namespace dravel {

// Sets job->dst and job->dstDir from the rule's dst_dir and the item's
// name; false when the path cannot be made (reported).
bool destinationPath(const CopyRule& rule, const processingItem& item, DeliveryJob* job);

// Makes job->dstDir (job->dir, on trust for copy and move), decides
// job->nameFirst (`lookFirst`: the caller's policy) and, where the name is
// looked at first, applies the ifexists policy. A directory that cannot be
// made fails job->gate's destination too.
Existing prepareDestination(const CopyRule& rule, const ModeTraits& traits, std::int64_t size,
                            bool lookFirst, DeliveryJob* job);

}  // namespace dravel
