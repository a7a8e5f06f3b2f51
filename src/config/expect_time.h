// The times and days of an `expect:` rule as written: "06:00", "mon".
#pragma once

#include <optional>
#include <string_view>

namespace dravel {

// Minutes since midnight for "HH:MM" (00:00 to 23:59; one-digit hours too).
std::optional<int> parseClockTime(std::string_view text);

// The day of the week for "mon" ... "sun" (any letter case, or the full
// English name), 0 for Sunday as struct tm counts.
std::optional<int> parseWeekday(std::string_view text);

}  // namespace dravel
