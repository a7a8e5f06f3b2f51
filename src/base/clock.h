// Points in time as the program hands them around: the wall-clock instant and,
// for moments read from the running clock, the monotonic reading since the
// process started (shown as "m=+..." on the status page).
#pragma once

#include <chrono>
#include <optional>

namespace dravel {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Moment {
  // The zero point in time (0001-01-01T00:00:00Z, "never") is WallTime::min().
  WallTime wall = WallTime::min();
  std::optional<std::chrono::nanoseconds> mono;  // empty for times read from files

  bool isZero() const { return wall == WallTime::min(); }
};

// Reads the wall clock and the monotonic clock once.
Moment nowMoment();

}  // namespace dravel
