// The alerts' clock: the time their windows and reminders are judged by.
#pragma once

#include "base/clock.h"

namespace dravel {

// The wall clock now. In test builds the file named by
// DRAVEL_TEST_ALERT_CLOCK_FILE, when set, holds seconds (possibly negative
// or fractional) added to it, read at every call, so a test moves the
// alerts' time on without waiting for real windows.
WallTime alertNow();

}  // namespace dravel
