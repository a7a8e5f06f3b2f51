// A count that starts again every local day: how many files a rule
// delivered today. One atomic word holds the day and the count, so the
// per-file path takes no lock and a day's first count resets it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace dravel {

// The local calendar day of `t` as YYYYMMDD (20270103); 0 when the moment
// cannot be broken down.
std::uint32_t localDayNumber(WallTime t);

class DayCounter {
 public:
  // Counts one on `day` (a localDayNumber); a later day than the one held
  // starts from zero, an earlier one (the clock set back) is not counted.
  void add(std::uint32_t day);
  // The count of `day`: zero when another day is held.
  std::uint64_t on(std::uint32_t day) const;

 private:
  // The day in the top 25 bits, the count in the rest.
  static constexpr int kCountBits = 39;
  std::atomic<std::uint64_t> packed_{0};
};

}  // namespace dravel
