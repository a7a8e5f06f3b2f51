/*
 * Builds the text of log lines from a level, a message, fields and a time. Both line forms sort
 * the fields first and send field values through appendLogValue, which picks the bare or the
 * quoted form; appendQuoted then walks the value one UTF-8 sequence at a time with decodeUtf8. The
 * plain line is made in two parts, a tail that starts at the level and a time put in front of it,
 * so the tail can exist before the time is known. No state is kept between calls.
 */
#include "logging/line_format.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "platform/local_time.h"

namespace dravel {
namespace {

// Decodes one UTF-8 sequence at s[i]. Returns its length, or 0 when the byte
// at s[i] does not start a valid sequence (overlong forms, surrogates and
// values past U+10FFFF are invalid).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  // The cast matters where char is signed: 0xD0 would otherwise turn negative and miss the range
  // tests below.
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  const std::size_t left = s.size() - i;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // The bounds default to the plain continuation range; the second byte of some sequences gets a
  // narrower one.
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  // 0xC0 and 0xC1 could only encode values below 0x80, so they are not accepted as leads. D0 AF
  // gives (0x10 << 6) | 0x2F = U+042F.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !cont(i + 1)) return 0;
    cp = ((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form of a value under U+0800; after ED
    // one above 9F would be a surrogate.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !cont(i + 1, lo, hi) || !cont(i + 2)) return 0;
    cp = ((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 a second byte below 90 would encode a value under U+10000; after F4 one above 8F
    // would pass U+10FFFF.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return 0;
    cp = ((b0 & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
         (byte(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t cp) {
  // The space belongs to a separator category, which the list leaves out. Other separators, such
  // as the no-break space U+00A0, end up escaped.
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Works on bytes, so a byte of 0x80 or more is not bare: Cyrillic text gets quotes although
// appendQuoted copies its letters unchanged.
bool isBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void appendQuoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < v.size()) {
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(v, i, cp);
    // Only this one byte is escaped and decoding restarts at the next, so a broken sequence cannot
    // swallow valid text after it: 80 D0 AF becomes \x80 followed by the letter U+042F.
    if (n == 0) {
      const auto b = static_cast<unsigned char>(v[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\a':
        out += "\\a";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else if (cp < 0x7F || (cp > 0x7F && isPrintable(cp))) {
          out.append(v.substr(i, n));
        } else if (cp <= 0xFFFF) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
          fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(cp));
        }
    }
    i += n;
  }
  out += '"';
}

// Number of code points as a terminal pads them; each invalid byte counts
// as one.
std::size_t runeCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(s, i, cp);
    // An invalid byte must still advance by one, or the loop would not end.
    i += n == 0 ? 1 : n;
  }
  return count;
}

// The separating space depends on out being empty, so out must hold nothing but the line being
// built. The key is written as it is, without quoting.
void appendKeyValue(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out.append(key);
  out += '=';
  appendLogValue(out, value);
}

}  // namespace

void sortFields(std::vector<Field>& fields) {
  // std::string compares as unsigned bytes, which is the byte order we want.
  // A record has a handful of fields: an insertion sort, stable as it must
  // be, where std::stable_sort would allocate a buffer for every record.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    // The strict comparison stops at an equal key, which leaves duplicate keys in the order they
    // were given.
    for (std::size_t j = i; j > 0 && fields[j].key < fields[j - 1].key; --j)
      std::swap(fields[j], fields[j - 1]);
  }
}

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
  }
  return "unknown";
}

// An empty value satisfies all_of, so it needs no quotes.
bool needsQuoting(std::string_view v) { return !std::all_of(v.begin(), v.end(), isBareChar); }

void appendLogValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    appendQuoted(out, v);
  } else {
    out.append(v);
  }
}

// Builds the fully escaped form and one that escapes backslashes and quotes alone. If they differ,
// something else needed an escape: a tab is \t in the first but a raw tab in the second.
std::string printableValue(std::string_view v) {
  std::string quoted;
  appendQuoted(quoted, v);
  // What the quoted form is when only backslashes and quotes are escaped.
  std::string plain = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') plain += '\\';
    plain += c;
  }
  plain += '"';
  if (quoted == plain && (v.empty() || v.front() != '"')) return std::string(v);
  return quoted;
}

std::string formatLogTime(WallTime t, std::string_view layout) {
  // Rounds down also before 1970: half a second before the epoch is second -1, where a cast would
  // give 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  LocalTime local;
  // A time that cannot be converted gives an empty string.
  if (!toLocalTime(tt, &local)) return {};
  const std::tm& tm = local.fields;
  if (layout.empty()) {
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = local.utcOffset;
    if (off == 0) {
      out += 'Z';
    } else {
      // The sign is taken before the offset is made positive, so the divisions work on a positive
      // number: -14400 seconds becomes -04:00 and 19800 becomes +05:30.
      const char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
    }
    return out;
  }
  char buf[256];
  // strftime needs a terminating zero, which a string_view does not promise.
  const std::string fmtText(layout);
  // Returns 0 when the text does not fit in the buffer, and the result is then empty.
  const std::size_t n = std::strftime(buf, sizeof buf, fmtText.c_str(), &tm);
  return std::string(buf, n);
}

// Writes the fields in the order given, so the caller must have run sortFields.
std::string formatPlainTail(Level level, std::string_view msg, const std::vector<Field>& sorted) {
  std::string out;
  // With room for the time the line gets in front of it.
  out.reserve(kTimeRoom + 32 + msg.size() + sorted.size() * 32);
  appendKeyValue(out, "level", levelWord(level));
  if (!msg.empty()) appendKeyValue(out, "msg", msg);
  for (const Field& f : sorted) appendKeyValue(out, f.key, f.value);
  out += '\n';
  return out;
}

std::string joinPlainLine(std::string_view timeText, std::string_view tail) {
  std::string out;
  out.reserve(16 + timeText.size() + tail.size());
  appendKeyValue(out, "time", timeText);
  out += ' ';
  out.append(tail);
  return out;
}

std::string formatPlainLine(std::string_view timeText, Level level, std::string_view msg,
                            std::vector<Field> fields) {
  sortFields(fields);
  return joinPlainLine(timeText, formatPlainTail(level, msg, fields));
}

std::string formatTerminalLine(std::int64_t secondsSinceStart, Level level, std::string_view msg,
                               std::vector<Field> fields) {
  sortFields(fields);
  int colour = 37;
  switch (level) {
    case Level::kFatal:
    case Level::kError:
      colour = 31;
      break;
    case Level::kWarning:
      colour = 33;
      break;
    case Level::kInfo:
      colour = 36;
      break;
    case Level::kDebug:
      colour = 37;
      break;
  }
  std::string tag(levelWord(level).substr(0, 4));
  // Works only because levelWord returns plain lower-case ASCII letters.
  for (char& c : tag) c = static_cast<char>(c - 'a' + 'A');
  // Drops one line feed at most; "a\n\n" keeps the first.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);

  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] ", colour, tag, secondsSinceStart);
  out.append(msg);
  // Pads by code points, not bytes: six Cyrillic letters take 12 bytes but still get 38 spaces. A
  // message of 44 or more gets none, and the space after the loop keeps it apart from the fields.
  for (std::size_t n = runeCount(msg); n < 44; ++n) out += ' ';
  out += ' ';
  for (const Field& f : fields) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, f.key);
    appendLogValue(out, f.value);
  }
  out += '\n';
  return out;
}

}  // namespace dravel
