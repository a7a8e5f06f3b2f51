// The statistics a crash kept from being saved: "stat.json" holds what was
// counted until its last save, the ledger's history every delivery. At a
// start the deliveries of today recorded after that save are counted again,
// so the day's counts do not stay short for good.
#pragma once

#include <cstddef>
#include <string>

#include "base/clock.h"
#include "ledger/history.h"
#include "stat/stat.h"

namespace dravel {

// Counts in `stat` each file (path and content) that `instance` delivered
// on the local day of `now` after `savedAt` (zero: at any time of the day),
// once, under the moment of its last such delivery. Another instance's
// deliveries are its own to count. Returns how many were counted.
std::size_t recoverStatistics(const HistoryReader& history, const std::string& instance,
                              WallTime savedAt, Moment now, DravelStat* stat);

// The moment the statistics file `name` was last saved for (its
// modification time, which the save sets to when it took the counts); zero
// when it is not there.
WallTime statisticsSavedAt(const std::string& name);

}  // namespace dravel
