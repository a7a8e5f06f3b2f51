/*
 * Turns a written time of day or weekday into an int, or nullopt for text of another shape;
 * neither parser trims blanks.
 */
#include "config/expect_time.h"

#include <array>
#include <cctype>
#include <string>

namespace dravel {

std::optional<int> parseClockTime(std::string_view text) {
  const std::size_t colon = text.find(':');
  // At most two digits before the colon and exactly two after it, so both sums stay below 100 and
  // a second colon fails the digit test; "6:05" gives 6 * 60 + 5 = 365.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) {
    return std::nullopt;
  }
  int hours = 0, minutes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == colon) continue;
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    int& part = i < colon ? hours : minutes;
    part = part * 10 + (text[i] - '0');
  }
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

std::optional<int> parseWeekday(std::string_view text) {
  // The position is the result, so sunday must stay first.
  static constexpr std::array<std::string_view, 7> kDays = {
      "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t d = 0; d < kDays.size(); ++d) {
    if (lower == kDays[d] || lower == kDays[d].substr(0, 3)) return static_cast<int>(d);
  }
  return std::nullopt;
}

}  // namespace dravel
