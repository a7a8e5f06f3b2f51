/*
 * Turns durations and moments into text and rounds wall times to the second. momentText and
 * roundToSecond both take their seconds from splitSeconds, so they treat times before 1970 alike.
 * momentText then gets the calendar fields from localParts and appends fraction, offset, zone and
 * monotonic reading in that order. No state is kept between calls.
 */
#include "http/time_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/local_time.h"

namespace dravel {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Splits a wall time into whole seconds since the epoch (rounded down) and
// the nanoseconds past them, so times before 1970 keep a positive fraction.
void splitSeconds(WallTime t, std::int64_t* secs, std::int64_t* nanos) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero: -1 ns first gives 0 s and -1 ns, corrected here to -1 s and
  // 999999999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    s -= 1;
  }
  *secs = s;
  *nanos = rest;
}

bool localParts(std::int64_t secs, LocalTime* out) {
  return toLocalTime(static_cast<std::time_t>(secs), out);
}

}  // namespace

std::string durationText(seconds d) {
  std::int64_t v = d.count();
  std::string out;
  if (v < 0) {
    out += '-';
  }
  // Work on the magnitude as unsigned so the most negative value stays exact.
  std::uint64_t u =
      v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // 93787 s gives 26, 3 and 7, printed 26h3m7s.
  const std::uint64_t h = u / 3600;
  const std::uint64_t m = (u / 60) % 60;
  const std::uint64_t s = u % 60;
  if (h > 0) {
    out += fmt::format("{}h{}m{}s", h, m, s);
  } else if (m > 0) {
    out += fmt::format("{}m{}s", m, s);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

std::string momentText(const Moment& m) {
  std::string out;
  if (m.isZero()) {
    out = "0001-01-01 00:00:00 +0000 UTC";
  } else {
    std::int64_t secs = 0;
    std::int64_t nanos = 0;
    splitSeconds(m.wall, &secs, &nanos);
    LocalTime local;
    if (!localParts(secs, &local)) {
      return fmt::format("{}ns since 1970", m.wall.time_since_epoch().count());
    }
    const std::tm& tm = local.fields;
    out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
      // Padding to nine digits keeps the leading zeros that carry the value: 5000000 ns becomes
      // 005000000, then .005.
      std::string frac = fmt::format("{:09}", nanos);
      while (!frac.empty() && frac.back() == '0') {
        frac.pop_back();
      }
      out += '.';
      out += frac;
    }
    const long offMin = local.utcOffset / 60;
    // The sign comes from offMin, the digits from its magnitude: -12600 s is -210 min, printed
    // -0330.
    const long absMin = std::labs(offMin);
    out += fmt::format(" {}{:02}{:02} ", offMin < 0 ? '-' : '+', absMin / 60, absMin % 60);
    if (!local.zone.empty()) {
      out += local.zone;
    } else {
      // Without an abbreviation the offset takes its place, so it is printed twice.
      out += fmt::format("{}{:02}{:02}", offMin < 0 ? '-' : '+', absMin / 60, absMin % 60);
    }
  }
  // The zero moment gets this part too. Its nine digits stay untrimmed: 1500000000 ns reads
  // m=+1.500000000.
  if (m.mono) {
    const std::int64_t ns = m.mono->count();
    const std::uint64_t u =
        ns < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    out += fmt::format(" m={}{}.{:09}", ns < 0 ? '-' : '+', u / 1'000'000'000, u % 1'000'000'000);
  }
  return out;
}

WallTime roundToSecond(WallTime t) {
  if (t == WallTime::min() || t == WallTime::max()) {
    return t;
  }
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  splitSeconds(t, &secs, &nanos);
  // Halves go to the later second, also before 1970: -1.5 s is split into -2 s and 500000000 ns
  // and becomes -1 s.
  if (nanos >= 500'000'000) {
    secs += 1;
  }
  // Near the ends of the representable range the rounded second would not fit.
  if (secs > WallTime::max().time_since_epoch().count() / 1'000'000'000 ||
      secs < WallTime::min().time_since_epoch().count() / 1'000'000'000) {
    return t;
  }
  return WallTime(std::chrono::duration_cast<nanoseconds>(seconds(secs)));
}

}  // namespace dravel
