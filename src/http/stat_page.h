// The record the status page template receives, built per request from
// copies of today's statistics and of the error history.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "logging/error_history.h"
#include "metrics/fleet_view.h"
#include "stat/stat_types.h"

namespace dravel {

struct statPageData {
  std::string StatDate;                        // today's day key, YYYY-MM-DD
  std::string Version;                         // "Build 49 by Zorvek"
  std::string VersionDate;                     // build date
  std::vector<dirStat> DirStatInfoList;        // sorted by Dir, byte order
  std::vector<errorHistoryItem> ErrorHistory;  // oldest first
  std::chrono::seconds Uptime{0};              // whole seconds since start
  FleetView Fleet;                             // the fleet sharing the ledger, if any
};

// Builds the record from copies taken under their owners' locks. `dirs` is
// sorted by the bytes of Dir (upper-case letters before lower-case). Uptime is
// `now` minus `start`, each rounded to the nearest second first, so it is a
// whole number of seconds that may differ by one from the exact time elapsed.
statPageData makeStatPageData(std::string statDate, std::vector<dirStat> dirs,
                              std::vector<errorHistoryItem> history, WallTime now, WallTime start);

}  // namespace dravel
