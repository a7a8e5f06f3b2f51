// The struct tm of a date and time of day as people write them: the year in
// full, the month from 1. Every other field is zero, so the caller says how
// the fields are read (as UTC, or local with tm_isdst = -1 for mktime).
#pragma once

#include <ctime>

namespace dravel {

std::tm calendarFields(int year, int month, int day, int hour, int minute, int second);

}  // namespace dravel
