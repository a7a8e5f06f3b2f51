#include "cli/since_time.h"

#include <charconv>
#include <ctime>

#include "base/calendar_fields.h"
#include "platform/cli_language.h"
#include "platform/local_time.h"

namespace dravel {
namespace {

bool number(std::string_view s, int* out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Error badSince(std::string_view text) {
  return Error::msg("--since " + std::string(text) +
                    cliText(": not a time (2027-01-03, 2027-01-03T09:30, 2027-01-03T09:30:00Z, or "
                            "a span back from now: 30m, 2h, 3d, 1w)"));
}

}  // namespace

Error parseSince(std::string_view text, WallTime now, WallTime* out) {
  if (text.empty()) return badSince(text);
  // A span: digits then one unit.
  const char unit = text.back();
  int count = 0;
  if (std::string_view("smhdw").find(unit) != std::string_view::npos &&
      number(text.substr(0, text.size() - 1), &count) && count >= 0) {
    constexpr std::int64_t kSeconds[] = {1, 60, 3600, 86400, 604800};
    const std::int64_t per = kSeconds[std::string_view("smhdw").find(unit)];
    *out = now - std::chrono::seconds(per * count);
    return Error();
  }
  // YYYY-MM-DD[THH:MM[:SS]][Z|±HH:MM]
  std::tm tm{};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !number(text.substr(0, 4), &y) ||
      !number(text.substr(5, 2), &mo) || !number(text.substr(8, 2), &d)) {
    return badSince(text);
  }
  std::string_view rest = text.substr(10);
  if (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) {
    if (rest.size() < 6 || rest[3] != ':' || !number(rest.substr(1, 2), &h) ||
        !number(rest.substr(4, 2), &mi)) {
      return badSince(text);
    }
    rest = rest.substr(6);
    if (!rest.empty() && rest[0] == ':') {
      if (rest.size() < 3 || !number(rest.substr(1, 2), &s)) return badSince(text);
      rest = rest.substr(3);
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return badSince(text);
  tm = calendarFields(y, mo, d, h, mi, s);
  std::time_t t = 0;
  if (rest.empty()) {
    tm.tm_isdst = -1;  // the zone's rules decide
    t = std::mktime(&tm);
  } else if (rest == "Z") {
    t = fromUtcFields(&tm);
  } else {
    int oh = 0, om = 0;
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
        !number(rest.substr(1, 2), &oh) || !number(rest.substr(4, 2), &om)) {
      return badSince(text);
    }
    const long offset = (oh * 3600L + om * 60L) * (rest[0] == '-' ? -1 : 1);
    t = fromUtcFields(&tm) - offset;
  }
  if (t == static_cast<std::time_t>(-1)) return badSince(text);
  // Beyond what nanoseconds since the epoch hold (the year 2262): the end
  // of time.
  constexpr std::time_t kLast = 9'000'000'000;
  *out = t >= kLast ? WallTime::max() : WallTime(std::chrono::seconds(t));
  return Error();
}

}  // namespace dravel
