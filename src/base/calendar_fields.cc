/*
 * Converts by plain subtraction, with no range check or normalising: March 2026 becomes tm_mon 2
 * and tm_year 126.
 */
#include "base/calendar_fields.h"

namespace dravel {

std::tm calendarFields(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

}  // namespace dravel
