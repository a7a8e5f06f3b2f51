/*
 * Converts between moments and calendar fields through the C library's localtime_r and timegm.
 */
#include <stdlib.h>
#include <time.h>

#include "platform/local_time.h"

namespace dravel {

bool toLocalTime(std::time_t t, LocalTime* out) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return false;
  out->fields = tm;
  out->utcOffset = tm.tm_gmtoff;
  // The copy outlives the C library's own zone text, which a later tzset may replace.
  out->zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return true;
}

std::time_t fromUtcFields(std::tm* fields) { return ::timegm(fields); }

#ifdef DRAVEL_TEST_HOOKS
void setTimeZoneForTest(const char* tz) {
  if (tz != nullptr) {
    ::setenv("TZ", tz, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}
#endif

}  // namespace dravel
