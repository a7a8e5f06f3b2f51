/*
 * Expands a time pattern in one left-to-right pass, copying plain bytes and replacing directives
 * as they are met. The first directive that needs the moment has it broken into local calendar
 * fields, and later ones reuse that result, so a whole text describes one instant. Letter
 * directives pass two switches, one that recognises them and one that prints them, and both must
 * list the same letters. Fractions of a second are cut in the main loop instead.
 */
#include "process/time_pattern.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "platform/local_time.h"

namespace dravel {
namespace {

constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kHourNs = 3600 * kSecondNs;
constexpr std::int64_t kDayNs = 24 * kHourNs;

// Everything a directive may print, taken from one moment.
struct Parts {
  std::tm tm{};
  std::string zone;            // the zone's abbreviation, empty where none is known
  std::int64_t nanos = 0;      // within the second
  std::int64_t sinceYear = 0;  // ns from 00:00 UTC on 1 January of the local year
  bool valid = false;
};

// When the local conversion fails, the result stays invalid but its nanoseconds are already set,
// so %1n to %9n still work.
Parts split(WallTime moment) {
  Parts p;
  const std::int64_t ns = moment.time_since_epoch().count();
  // Seconds rounded down, so instants before 1970 keep positive nanoseconds.
  std::int64_t secs = ns / kSecondNs;
  p.nanos = ns % kSecondNs;
  // Division truncates toward zero: -750000000 ns gives second 0 and remainder -750000000,
  // corrected here to second -1 and 250000000 ns.
  if (p.nanos < 0) {
    p.nanos += kSecondNs;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  LocalTime local;
  if (!toLocalTime(t, &local)) return p;
  p.tm = local.fields;
  p.zone = std::move(local.zone);
  std::tm jan1{};
  jan1.tm_year = p.tm.tm_year;
  jan1.tm_mday = 1;
  // The local year's start is read as UTC, so the difference may leave the year's bounds: 01:00 on
  // 1 January in Moscow gives -2 hours, 20:00 on 31 December 2019 in New York gives 365 days and 1
  // hour.
  const std::time_t yearStart = fromUtcFields(&jan1);
  // Less than a year apart, so the nanoseconds cannot overflow.
  p.sinceYear = (secs - static_cast<std::int64_t>(yearStart)) * kSecondNs + p.nanos;
  p.valid = true;
  return p;
}

// The view points into the literal, and no name is shorter than three letters ("May").
std::string_view abbrev(const char* name) { return std::string_view(name, 3); }

// Except for '%', the caller must pass valid parts, since the fields index the name tables
// unchecked.
void append(std::string& out, const Parts& p, char directive) {
  const std::tm& tm = p.tm;
  auto two = [&](int v) { fmt::format_to(std::back_inserter(out), "{:02d}", v); };
  switch (directive) {
    case 'a':
      out += abbrev(kDays[tm.tm_wday]);
      break;
    case 'A':
      out += kDays[tm.tm_wday];
      break;
    case 'b':
      out += abbrev(kMonths[tm.tm_mon]);
      break;
    case 'B':
      out += kMonths[tm.tm_mon];
      break;
    case 'c':
      fmt::format_to(std::back_inserter(out), "{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}",
                     abbrev(kDays[tm.tm_wday]), tm.tm_mday, abbrev(kMonths[tm.tm_mon]),
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, p.zone);
      break;
    case 'd':
      two(tm.tm_mday);
      break;
    case 'H':
      two(tm.tm_hour);
      break;
    case 'I':
      // Hours 0 and 12 both print 12, and 14 prints 2 without padding.
      out += std::to_string(tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12);
      break;
    case 'j':
      // Whole days since 00:00 UTC on 1 January, toward zero: east of UTC the
      // first local hours of the year still count as day one.
      fmt::format_to(std::back_inserter(out), "{:03d}", p.sinceYear / kDayNs + 1);
      break;
    case 'm':
      two(tm.tm_mon + 1);
      break;
    case 'M':
      two(tm.tm_min);
      break;
    case 'p':
      out += tm.tm_hour < 12 ? "AM" : "PM";
      break;
    case 'S':
      two(tm.tm_sec);
      break;
    case 'U':
    case 'W': {
      // How many of 23:00 UTC on 1 January + 7k days lie strictly before now.
      const std::int64_t after = p.sinceYear - 23 * kHourNs;
      const std::int64_t week = 7 * kDayNs;
      // Subtracting one keeps the comparison strict: exactly 7 days after the first mark counts 1,
      // a nanosecond later 2. The mark itself needs the zero branch, as the formula would give 1
      // there.
      const std::int64_t count = after <= 0 ? 0 : (after - 1) / week + 1;
      fmt::format_to(std::back_inserter(out), "{:02d}", count);
      break;
    }
    case 'w':
      out += static_cast<char>('0' + tm.tm_wday);
      break;
    case 'x':
      fmt::format_to(std::back_inserter(out), "{:02d}/{:02d}/{:02d}", tm.tm_mon + 1, tm.tm_mday,
                     (tm.tm_year + 1900) % 100);
      break;
    case 'X':
      fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
      break;
    case 'y':
      two((tm.tm_year + 1900) % 100);
      break;
    case 'Y':
      fmt::format_to(std::back_inserter(out), "{:04d}", tm.tm_year + 1900);
      break;
    case 'Z':
      out += p.zone;
      break;
    case '%':
      out += '%';
      break;
    default:
      break;
  }
}

// A letter accepted here but missing from append would vanish from the output.
bool isDirective(char c) {
  switch (c) {
    case 'a':
    case 'A':
    case 'b':
    case 'B':
    case 'c':
    case 'd':
    case 'H':
    case 'I':
    case 'j':
    case 'm':
    case 'M':
    case 'p':
    case 'S':
    case 'U':
    case 'W':
    case 'w':
    case 'x':
    case 'X':
    case 'y':
    case 'Y':
    case 'Z':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string formatTimePattern(std::string_view pattern, WallTime moment) {
  std::string out;
  out.reserve(pattern.size() + 16);
  Parts parts;
  bool splitDone = false;
  // A failed split is remembered too, so it is not tried again for this pattern.
  auto getParts = [&]() -> const Parts& {
    if (!splitDone) {
      parts = split(moment);
      splitDone = true;
    }
    return parts;
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    const char next = pattern[i + 1];
    if (isDirective(next)) {
      const Parts& p = getParts();
      if (next == '%' || p.valid) {
        append(out, p, next);
      } else {
        out.append(pattern.substr(i, 2));  // a moment the zone rules cannot place
      }
      ++i;
      continue;
    }
    // Digits are cut, not rounded: 4500 ns pads to "000004500", and %6n prints "000004".
    if (next >= '1' && next <= '9' && i + 2 < pattern.size() && pattern[i + 2] == 'n') {
      const std::string digits = fmt::format("{:09d}", getParts().nanos);
      out.append(digits, 0, static_cast<std::size_t>(next - '0'));
      i += 2;
      continue;
    }
    // Only the "%" is copied; the next character is examined afresh, so in "%5%Y" the year is
    // still expanded.
    out += c;
  }
  return out;
}

}  // namespace dravel
