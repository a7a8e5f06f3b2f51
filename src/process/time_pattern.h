// strftime-style time patterns in configured directory texts.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"

namespace dravel {

// Expands the directives of `pattern` at `moment` in the process's local zone:
// %a %A %b %B %c %d %H %I %j %m %M %p %S %U %W %w %x %X %y %Y %Z %% and %1n to
// %9n (the first N digits of the nanoseconds). Names are English. Any other
// "%" sequence, and a "%" at the end, is copied unchanged. Never fails.
std::string formatTimePattern(std::string_view pattern, WallTime moment);

}  // namespace dravel
