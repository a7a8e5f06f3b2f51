// The counters of one directory on one day, and one line of the status page.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace dravel {

struct dirStatInfo {
  std::int64_t Count = 0;
  Moment LastProcessingDate;  // zero time until the first count
  std::int64_t TotalSize = 0;

  // TotalSize as text for people (see stat.cc).
  std::string HumanReadableSize() const;
};

struct dirStat {
  std::string Dir;
  dirStatInfo Stat;
};

}  // namespace dravel
