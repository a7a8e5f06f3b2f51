/*
 * Fills in a job's destination in two steps that must run in order: prepareDestination() reads the
 * dst and dstDir that destinationPath() has set. Both log their own failures.
 */
#include "pipeline/destination.h"

#include "base/path_rules.h"
#include "logging/logger.h"
#include "process/paths.h"

namespace dravel {

bool destinationPath(const CopyRule& rule, const processingItem& item, DeliveryJob* job) {
  if (Error err = getAbsPathCachedWd(rule.DstDir, item.srcFile, &job->dst); !err.ok()) {
    errorln("Ошибка вычисления абсолютного пути", rule.DstDir, err);
    return false;
  }
  job->dstDir = dirPart(job->dst);
  return true;
}

Existing prepareDestination(const CopyRule& rule, const ModeTraits& traits, std::int64_t size,
                            bool lookFirst, DeliveryJob* job) {
  if (Error err = job->dir->make(job->dstDir, traits.directoryDestination); !err.ok()) {
    errorln("Ошибка создания каталога-назначения", job->item->fullSrcFilePath, job->dstDir, err);
    if (job->gate != nullptr) job->gate->failed();
    return Existing::kFailed;
  }
  job->nameFirst = triesNameFirst(rule, size, lookFirst);
  // kGoOn does not mean the name is free: with nameFirst set, a taken name comes to light only
  // during the delivery itself.
  if (!traits.checksExisting || job->nameFirst) return Existing::kGoOn;
  return checkExisting(rule, job->dst);
}

}  // namespace dravel
