#include <stdlib.h>
#include <time.h>

#include "platform/local_time.h"

namespace dravel {

bool toLocalTime(std::time_t t, LocalTime* out) {
  std::tm tm{};
  if (::localtime_s(&tm, &t) != 0) return false;
  // The offset is what the local fields, read as UTC, are ahead of the moment.
  std::tm asUtc = tm;
  const std::time_t local = ::_mkgmtime(&asUtc);
  if (local == static_cast<std::time_t>(-1)) return false;
  out->fields = tm;
  out->utcOffset = static_cast<long>(local - t);
  // Windows names zones in full ("W. Europe Standard Time"): no
  // abbreviation to give.
  out->zone.clear();
  return true;
}

std::time_t fromUtcFields(std::tm* fields) { return ::_mkgmtime(fields); }

#ifdef DRAVEL_TEST_HOOKS
void setTimeZoneForTest(const char* tz) {
  ::_putenv_s("TZ", tz != nullptr ? tz : "");
  ::_tzset();
}
#endif

}  // namespace dravel
