// Applies the logging settings to the two loggers: the journal `fileLog` goes
// to files.log beside the main log file (set up once per process), and the
// main `log` goes to a size-rotating file and to standard error, at the
// chosen level.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace dravel {

// What the loggers take from the configuration; the configuration is above
// logging and logs itself, so it hands over these values and not itself.
struct LogSettings {
  std::string LevelName;            // DEBUG, INFO or ERROR in any letter case
  std::string Filename;             // main log; empty: defaultLogFilename()
  std::ptrdiff_t MaxSize = 0;       // megabytes; 0 means 100
  std::ptrdiff_t MaxBackups = 0;    // backups kept; 0 or less: no limit
  std::ptrdiff_t MaxAge = 0;        // days; 0 or less: no limit
  std::string LanguageName = "ru";  // of the texts: ru or en
  // Every line to standard error too; false: only lines the file could not
  // take, and fatal records (the reason the process ends).
  bool ToStderr = true;
};

// Called at start-up and after every reload of a changed configuration. An
// unrecognised level returns "Неизвестный уровень лога, <value>" (a language
// other than ru or en, "Неизвестный язык, <value>") and changes nothing
// further. A journal that cannot be set up (first call only) ends the
// process through a fatal record.
Error initLogger(const LogSettings& settings);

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
