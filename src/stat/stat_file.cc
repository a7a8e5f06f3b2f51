/*
 * Writes the statistics as JSON text and supplies the UTF-8 check and the time parser that reading
 * the text back needs. encodeStatFile walks days and directories in map order and appends
 * everything to one local string through appendJsonString and appendRfc3339, so the caller's
 * output changes only on success. parseRfc3339 returns the zone offset beside the instant; passed
 * back in the zone map, it lets a time be written in the zone it was read in. No function here
 * takes a lock, so the maps must not change during a call.
 */
#include "stat/stat_file.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/local_time.h"

namespace dravel {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr std::int64_t kZeroTimeUnixSeconds = -62135596800;

// Integer division in C++ cuts toward zero, which is wrong for instants before 1970. For -1 ns
// over a second, plain division gives 0; this gives -1, leaving a fraction of 999999999 that is
// never negative.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Clears `ok` on failure but never sets it, so one flag can collect the result of several calls
// and be tested once. Text that is too short fails here too, before any byte past its end is read.
int digitsValue(std::string_view s, std::size_t pos, std::size_t count, bool* ok) {
  if (pos + count > s.size()) {
    *ok = false;
    return 0;
  }
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      *ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::size_t validUtf8Length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  // Bounds for the second byte only; the bytes after it always range over 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // E0 80..9F would spell a code point that fits in two bytes, and ED A0..BF would spell a
    // surrogate: ED A0 80 is U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // F0 80..8F would be overlong, and F4 90 and up would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// Replaces every byte that is not part of valid UTF-8 by U+FFFD, so a

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const std::size_t n = validUtf8Length(s);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is dropped, so a valid sequence right behind it is still found. A cut-off E2
      // 80 at the end gives two replacements.
      s.remove_prefix(1);
      continue;
    }
    const std::string_view seq = s.substr(0, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    s.remove_prefix(n);
  }
  out += '"';
}

Error appendRfc3339(std::string& out, WallTime t, int offsetSeconds) {
  // WallTime::min() stands for the zero point in time, so it is caught before any arithmetic and
  // its offset is ignored.
  if (t == WallTime::min()) {
    out += kZeroTimeText;
    return Error();
  }
  const std::int64_t ns = t.time_since_epoch().count();
  const std::int64_t secs = floorDiv(ns, kNanosPerSecond) + offsetSeconds;
  // A whole-second offset cannot alter the fraction, so it is taken from the unshifted instant.
  const std::int64_t frac = ns - floorDiv(ns, kNanosPerSecond) * kNanosPerSecond;
  const std::int64_t days = floorDiv(secs, 86400);
  const std::int64_t secOfDay = secs - days * 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    return Error::msg(fmt::format("Time.MarshalJSON: year {} outside of range [0,9999]", year));
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns gives 050000000 and then 05. As the
    // fraction is not zero, the trimming stops at a digit.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the divisions work on a positive number: -12600 becomes
    // -03:30.
    const int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+',
                   a / 3600, a / 60 % 60);
  }
  return Error();
}

Error parseRfc3339(std::string_view s, WallTime* t, int* offsetSeconds) {
  const auto bad = [&](std::string_view why) {
    return Error::msg(fmt::format("cannot parse \"{}\" as RFC 3339 time: {}", s, why));
  };
  bool ok = true;
  const int year = digitsValue(s, 0, 4, &ok);
  const int month = digitsValue(s, 5, 2, &ok);
  const int day = digitsValue(s, 8, 2, &ok);
  const int hour = digitsValue(s, 11, 2, &ok);
  const int minute = digitsValue(s, 14, 2, &ok);
  const int second = digitsValue(s, 17, 2, &ok);
  // `ok` must be tested first: it proves that at least 19 bytes exist, which makes the indexing
  // after it valid.
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad("not of the form YYYY-MM-DDThh:mm:ss");
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return bad("day or month out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time of day out of range");
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    const std::size_t start = pos;
    // The first digit counts 100000000 ns and the ninth 1. From the tenth on the scale is 0, so
    // further digits are read but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("fraction without digits");
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = digitsValue(s, pos + 1, 2, &ok);
    const int om = digitsValue(s, pos + 4, 2, &ok);
    if (!ok || s[pos + 3] != ':') return bad("zone offset not of the form +hh:mm");
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone");
  }
  if (pos != s.size()) return bad("extra text after the zone");

  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Local time minus the offset is UTC: midnight at +03:00 is 21:00 of the day before.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  *offsetSeconds = offset;
  // Compared after the offset is applied, so 0001-01-01T03:00:00+03:00 is the zero point as well.
  if (secs == kZeroTimeUnixSeconds && frac == 0) {
    *t = WallTime::min();
    return Error();
  }
  // The clock holds nanoseconds since 1970 in 64 bits: about 1678 to 2262.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  // The limit is one second short of the 64-bit range, so adding the fraction to the product below
  // cannot overflow.
  if (secs <= -kMaxSecs || secs >= kMaxSecs) return bad("outside the years 1678 to 2262");
  *t = WallTime(std::chrono::nanoseconds(secs * kNanosPerSecond + frac));
  return Error();
}

// The offset is looked up for the instant itself, so it follows daylight saving changes. If the
// conversion fails, the time is treated as UTC.
int localOffsetSeconds(WallTime t) {
  const time_t secs = static_cast<time_t>(floorDiv(t.time_since_epoch().count(), kNanosPerSecond));
  LocalTime local;
  if (!toLocalTime(secs, &local)) return 0;
  return static_cast<int>(local.utcOffset);
}

Error encodeStatFile(const std::optional<dateStatMap>& dates, const statZoneMap& zones,
                     const std::string& configName, std::string* out) {
  std::string s = "{\"Dates\":";
  // An absent map and an empty one stay distinct: null here, {} below.
  if (!dates) {
    s += "null";
  } else {
    s += '{';
    bool firstDay = true;
    for (const auto& [day, dirs] : *dates) {
      if (!firstDay) s += ',';
      firstDay = false;
      appendJsonString(s, day);
      s += ':';
      if (!dirs) {
        s += "null";
        continue;
      }
      s += '{';
      bool firstDir = true;
      for (const auto& [dir, info] : *dirs) {
        if (!firstDir) s += ',';
        firstDir = false;
        appendJsonString(s, dir);
        s += ':';
        if (!info) {
          s += "null";
          continue;
        }
        fmt::format_to(std::back_inserter(s), "{{\"Count\":{},\"LastProcessingDate\":\"",
                       info->Count);
        const WallTime wall = info->LastProcessingDate.wall;
        const auto zone = zones.find({day, dir});
        // An offset kept from reading wins over the local zone.
        const int offset = zone != zones.end() ? zone->second : localOffsetSeconds(wall);
        // A time that cannot be written abandons the whole text; `out` is still untouched.
        if (Error e = appendRfc3339(s, wall, offset); !e.ok()) return e;
        fmt::format_to(std::back_inserter(s), "\",\"TotalSize\":{}}}", info->TotalSize);
      }
      s += '}';
    }
    s += '}';
  }
  s += ",\"ConfigName\":";
  appendJsonString(s, configName);
  s += '}';
  *out = std::move(s);
  return Error();
}

}  // namespace dravel
