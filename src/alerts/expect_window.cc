#include "alerts/expect_window.h"

#include <chrono>
#include <ctime>

#include "config/expect_time.h"
#include "platform/local_time.h"

namespace dravel {
namespace {

constexpr int kDaysBack = 8;

// The moment of local calendar day `day` (fields of a day, hours ignored) at
// `minutes` past midnight, `extraDays` later; the C library settles the
// daylight-saving offset of that moment.
std::optional<WallTime> at(const std::tm& day, int minutes, int extraDays) {
  std::tm t = day;
  t.tm_mday += extraDays;
  t.tm_hour = minutes / 60;
  t.tm_min = minutes % 60;
  t.tm_sec = 0;
  t.tm_isdst = -1;
  const std::time_t s = std::mktime(&t);
  if (s == static_cast<std::time_t>(-1)) return std::nullopt;
  return WallTime(std::chrono::seconds(s));
}

bool onDay(const ExpectRule& rule, int weekday) {
  if (rule.Days.empty()) return true;
  for (const std::string& d : rule.Days) {
    if (parseWeekday(d) == weekday) return true;
  }
  return false;
}

}  // namespace

std::optional<ExpectWindow> lastClosedWindow(const ExpectRule& rule, WallTime now) {
  const std::optional<int> from = parseClockTime(rule.From);
  const std::optional<int> until = parseClockTime(rule.Until);
  if (!from || !until) return std::nullopt;
  const std::time_t nowS = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  LocalTime today;
  if (!toLocalTime(nowS, &today)) return std::nullopt;
  const int closeDays = *until <= *from ? 1 : 0;
  for (int back = 0; back <= kDaysBack; ++back) {
    std::tm day = today.fields;
    day.tm_mday -= back;
    day.tm_hour = 12;  // noon: far from any daylight-saving change
    day.tm_isdst = -1;
    if (std::mktime(&day) == static_cast<std::time_t>(-1)) continue;
    if (!onDay(rule, day.tm_wday)) continue;
    const auto open = at(day, *from, 0);
    const auto close = at(day, *until, closeDays);
    if (!open || !close || *close > now) continue;
    return ExpectWindow{*open, *close};
  }
  return std::nullopt;
}

}  // namespace dravel
