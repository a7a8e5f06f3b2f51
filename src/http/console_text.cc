/*
 * Turns bytes, times and file ids into text for the console, and reads times and ids back from
 * requests. Parsers return nullopt on malformed input instead of a partial value, and the time
 * formatters return an empty string for an unset time. `consoleTime` and `parseConsoleTime` work
 * in local time, while `rfc3339` writes UTC. `shownText` relies on `utf8Length` to tell text that
 * can be printed from bytes that must be escaped.
 */
#include "http/console_text.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <ctime>

#include "base/calendar_fields.h"
#include "platform/local_time.h"

namespace dravel {
namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters. For
  // C3 A9 the lead gives 3, and the next byte makes (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are malformed.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

std::time_t secondsOf(WallTime t) {
  // Floor rounds towards the past, so -0.5 s becomes -1 and not 0.
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Reads exactly `width` digits at text[*at].
bool digits(std::string_view text, std::size_t* at, std::size_t width, int* out) {
  // On failure neither `*at` nor `*out` is changed.
  if (*at + width > text.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < width; ++k) {
    const char c = text[*at + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *at += width;
  *out = v;
  return true;
}

bool expect(std::string_view text, std::size_t* at, std::string_view chars) {
  if (*at >= text.size() || chars.find(text[*at]) == std::string_view::npos) return false;
  ++*at;
  return true;
}

}  // namespace

std::string shownText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = utf8Length(bytes, i);
    // Doubling the backslash keeps a real one apart from the escapes written below.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (n == 0 || c < 0x20 || c == 0x7F) {
      // One byte is escaped and the scan resumes at the next, so E2 28 becomes \xE2 followed by a
      // readable parenthesis.
      out += fmt::format("\\x{:02X}", c);
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string urlComponent(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Other bytes are encoded one by one, slashes included: /a b becomes %2Fa%20b.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (kept) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string consoleTime(WallTime t) {
  if (t == WallTime{} || t == WallTime::min()) return {};
  LocalTime lt;
  if (!toLocalTime(secondsOf(t), &lt)) return {};
  const std::tm& f = lt.fields;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", f.tm_year + 1900, f.tm_mon + 1,
                     f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
}

std::string rfc3339(WallTime t) {
  if (t == WallTime{} || t == WallTime::min()) return {};
  // Flooring to the day keeps the time of day non-negative before 1970 as well.
  const auto days = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - days)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<WallTime> parseConsoleTime(std::string_view text) {
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, &at, 4, &year) || !expect(text, &at, "-") || !digits(text, &at, 2, &month) ||
      !expect(text, &at, "-") || !digits(text, &at, 2, &day)) {
    return std::nullopt;
  }
  // A bare date is complete and means midnight; once more text follows, hour and minute are
  // required and seconds stay optional.
  if (at < text.size()) {
    if (!expect(text, &at, "T ") || !digits(text, &at, 2, &hour) || !expect(text, &at, ":") ||
        !digits(text, &at, 2, &minute)) {
      return std::nullopt;
    }
    if (at < text.size() && (!expect(text, &at, ":") || !digits(text, &at, 2, &second))) {
      return std::nullopt;
    }
  }
  // Leftover text fails here, and second 60 is let through for a leap second.
  if (at != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm f = calendarFields(year, month, day, hour, minute, second);
  // The fields as if in UTC, then moved by the zone's offset at that moment;
  // a second look settles a guess that fell across a change of offset.
  const std::time_t asUtc = fromUtcFields(&f);
  std::time_t t = asUtc;
  for (int round = 0; round < 2; ++round) {
    LocalTime lt;
    if (!toLocalTime(t, &lt)) return std::nullopt;
    // Subtracts from asUtc, not from t, so the second round replaces the first offset instead of
    // adding to it. At an offset of 3600, 11:15 becomes 10:15 UTC in both rounds.
    t = asUtc - lt.utcOffset;
  }
  return WallTime(std::chrono::seconds(t));
}

// Padded to 16 digits, so ids have one fixed width.
std::string fileIdText(std::uint64_t id) { return fmt::format("{:016x}", id); }

std::optional<std::uint64_t> parseFileId(std::string_view text) {
  // Sixteen hex digits fill 64 bits exactly, so a longer text is refused; a shorter one is
  // accepted without its leading zeros.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace dravel
