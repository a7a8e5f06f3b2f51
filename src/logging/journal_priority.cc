/*
 * Maps the level field of a formatted log line to a "<n>" prefix, or to an empty view when no
 * known level stands near its start.
 */
#include "logging/journal_priority.h"

#include <utility>

namespace dravel {

std::string_view journalPriority(std::string_view line) {
  static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
      {"level=debug ", "<7>"}, {"level=info ", "<6>"},  {"level=warning ", "<4>"},
      {"level=error ", "<3>"}, {"level=fatal ", "<2>"}, {"level=panic ", "<0>"},
  };
  // The level follows the time, near the start of the line.
  const std::size_t at = line.find(" level=");
  if (at == std::string_view::npos || at > 64) return "";
  // Drops the leading space; the trailing one in each table entry makes the whole word match.
  const std::string_view rest = line.substr(at + 1);
  for (const auto& [field, prefix] : kLevels) {
    if (rest.starts_with(field)) return prefix;
  }
  return "";
}

}  // namespace dravel
