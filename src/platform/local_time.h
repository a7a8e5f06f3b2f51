// Breaking a moment down into local calendar time, with what Linux's
// struct tm carries beyond the C standard: the offset from UTC and the
// zone's abbreviation. Thread-safe.
#pragma once

#include <ctime>
#include <string>

namespace dravel {

struct LocalTime {
  std::tm fields{};
  long utcOffset = 0;  // seconds east of UTC
  std::string zone;    // "CET", "MSK"; empty when the system names none
};

// False (and `*out` untouched) when the moment cannot be broken down.
bool toLocalTime(std::time_t t, LocalTime* out);

// Seconds since the epoch for calendar fields read as UTC (timegm). Fields
// out of range are normalised, as mktime does.
std::time_t fromUtcFields(std::tm* fields);

#ifdef DRAVEL_TEST_HOOKS  // test builds only: see CMakeLists.txt
// Sets the TZ variable (unsets it for nullptr) and makes the C library read
// it again.
void setTimeZoneForTest(const char* tz);
#endif

}  // namespace dravel
