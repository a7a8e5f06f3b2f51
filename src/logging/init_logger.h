// Applies the logging settings of the configuration to the two loggers: the
// journal `fileLog` goes to files.log beside the main log file (set up once
// per process), and the main `log` goes to a size-rotating file and to
// standard error, at the configured level.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"

namespace dravel {

// Called at start-up and after every reload of a changed configuration. An
// unrecognised loglevel returns "Неизвестный уровень лога, <value>" and
// changes nothing further. A journal that cannot be set up (first call only)
// ends the process through a fatal record.
Error initLogger(const Config& cfg);

// True when initLogger accepts `loglevel` (DEBUG, INFO or ERROR in any letter
// case); for the configuration check.
bool isLogLevel(const std::string& loglevel);

#ifdef DRAVEL_TEST_HOOKS  // test builds only: see CMakeLists.txt
namespace detail {
// Forgets the journal set-up and gives both loggers their
// start-up defaults (standard error, info, default layout), closing their
// files.
void resetLoggingForTest();
// The clock the next main log files use for backup names and the
// cleanup age; null restores the system clock.
void setLogFileClockForTest(std::function<WallTime()> clock);
}  // namespace detail
#endif

}  // namespace dravel
