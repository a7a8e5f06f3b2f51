// Points in time as the program hands them around: the wall-clock instant and,
// for moments read from the running clock, the monotonic reading since the
// process started (shown as "m=+..." on the status page).
#pragma once

#include <chrono>
#include <optional>

namespace dravel {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct Moment {
  WallTime wall{};
  std::optional<std::chrono::nanoseconds> mono;  // empty for times read from files
};

// Reads the wall clock and the monotonic clock once.
Moment nowMoment();

}  // namespace dravel
