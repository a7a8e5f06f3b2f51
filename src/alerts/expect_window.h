// The windows of local time an `expect:` rule names, as moments. Pure but
// for the time zone, read from the system.
#pragma once

#include <optional>

#include "base/clock.h"
#include "config/alerts_config.h"

namespace dravel {

struct ExpectWindow {
  WallTime open{};
  WallTime close{};  // after open; the next day when until is at or before from
};

// The latest window of `rule` that closed at or before `now`, looking back
// eight days; none when the rule's times do not parse or no day of the
// last eight is one of its days.
std::optional<ExpectWindow> lastClosedWindow(const ExpectRule& rule, WallTime now);

}  // namespace dravel
