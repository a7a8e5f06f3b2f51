#include "config/yaml_scalar.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace dravel {

namespace {

// Whole spellings only, so "nULL" stays text; an empty value counts as null.
bool isNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 99 is above every base in use, so the single test against the base rejects foreign characters as
// well as digits too large for it, such as the 2 in "0b12".
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Splits off an optional sign.
std::string_view unsign(std::string_view s, bool* negative) {
  *negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    *negative = s[0] == '-';
    // Only one sign is taken: the second '-' of "--1" stays and is then refused as a digit.
    s.remove_prefix(1);
  }
  return s;
}

// The digits are a view into the caller's text, without sign and prefix: "-0x1F" gives negative,
// base 16 and "1F".
struct IntText {
  bool negative = false;
  int base = 10;
  std::string_view digits;  // may hold underscores
};

// Recognises the YAML 1.1 integer forms; the value is not checked here.
bool splitInt(std::string_view s, IntText* out) {
  std::string_view rest = unsign(s, &out->negative);
  if (rest.empty()) return false;
  bool needDigit = true;
  // The two-character prefixes must be tested before the bare leading 0, or "0x1F" would be taken
  // for octal and fail at the 'x'.
  if (rest.size() > 1 && rest[0] == '0' && rest[1] == 'b') {
    out->base = 2;
    out->digits = rest.substr(2);
  } else if (rest.size() > 1 && rest[0] == '0' && rest[1] == 'x') {
    out->base = 16;
    out->digits = rest.substr(2);
  } else if (rest[0] == '0') {
    out->base = 8;  // "0" alone reads the same in any base
    out->digits = rest.substr(1);
    // The leading zero is itself a digit, so nothing need follow it. "010" leaves "10", which is 8
    // in octal.
    needDigit = false;
  } else if (rest[0] >= '1' && rest[0] <= '9') {
    out->base = 10;
    out->digits = rest;
  } else {
    return false;
  }
  bool sawDigit = false;
  for (char c : out->digits) {
    if (c == '_') continue;
    if (digitValue(c) >= out->base) return false;
    sawDigit = true;
  }
  // A prefix followed by underscores alone, as in "0x_", is refused, while "0_" is zero.
  return sawDigit || !needDigit;
}

// Numbers with a fraction or a signed exponent, and the infinities and NaN.
bool parseFloatText(std::string_view s, double* value) {
  bool negative = false;
  // The sign is taken off here and applied to the result at the end, because std::from_chars does
  // not accept a leading '+'.
  std::string_view rest = unsign(s, &negative);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") {
    *value = negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    return true;
  }
  // Compared with the whole text, not the unsigned rest: a NaN with a sign is not a recognised
  // form.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // A copy without underscores, since std::from_chars would stop at the first one: "1_000.5"
  // becomes "1000.5".
  std::string clean;
  size_t i = 0;
  bool digits = false, dot = false, exponent = false;
  if (i < rest.size() && isDigit(rest[i])) {
    for (; i < rest.size() && (isDigit(rest[i]) || rest[i] == '_'); ++i) {
      if (rest[i] != '_') {
        clean += rest[i];
        digits = true;
      }
    }
  }
  if (i < rest.size() && rest[i] == '.') {
    dot = true;
    clean += rest[i++];
    for (; i < rest.size() && (isDigit(rest[i]) || rest[i] == '_'); ++i) {
      if (rest[i] != '_') {
        clean += rest[i];
        digits = true;
      }
    }
  }
  // Refuses a lone "." and forms such as ".e+3"; a digit on either side of the dot is enough.
  if (!digits) return false;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    // The exponent must carry its sign: 1e3 is text.
    if (i + 1 >= rest.size() || (rest[i + 1] != '+' && rest[i + 1] != '-')) {
      return false;
    }
    exponent = true;
    clean += 'e';
    clean += rest[i + 1];
    i += 2;
    size_t start = i;
    for (; i < rest.size() && isDigit(rest[i]); ++i) clean += rest[i];
    if (i == start) return false;
  }
  // Digits alone are left to splitInt. "089", which fails there as octal, is refused here too and
  // so ends up as text.
  if (i != rest.size() || (!dot && !exponent)) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  // Can come before the look at `ec`, because an out-of-range result also reports the end of the
  // matched text.
  if (end != clean.data() + clean.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity (out of range for any integer); underflow as 0.
    bool huge = clean.find("e-") == std::string::npos;
    v = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  *value = negative ? -v : v;
  return true;
}

// Takes between `min` and `max` digits at s[*i].
bool digits(std::string_view s, std::size_t* i, std::size_t min, std::size_t max) {
  // The index moves past the digits taken even when there are too few, so a caller has to give up
  // on false rather than try another form from there.
  std::size_t n = 0;
  while (*i < s.size() && n < max && isDigit(s[*i])) ++*i, ++n;
  return n >= min;
}

// On a mismatch the index stays put, which lets callers try alternatives one after another.
bool takeChar(std::string_view s, std::size_t* i, char c) {
  if (*i < s.size() && s[*i] == c) {
    ++*i;
    return true;
  }
  return false;
}

// YAML 1.1 timestamps: a date, optionally followed by a time of day, a
// fraction and a zone. Only used to name the type in messages.
bool isTimestamp(std::string_view s) {
  std::size_t i = 0;
  // Each step starts where the previous one stopped, and the first failure ends the chain.
  // "2019-9-7" passes, as month and day may have one digit.
  if (!digits(s, &i, 4, 4) || !takeChar(s, &i, '-') || !digits(s, &i, 1, 2) ||
      !takeChar(s, &i, '-') || !digits(s, &i, 1, 2)) {
    return false;
  }
  if (i == s.size()) return true;
  if (!takeChar(s, &i, 'T') && !takeChar(s, &i, 't')) {
    std::size_t blanks = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Without a 'T' or 't', at least one blank has to separate date and time.
    if (i == blanks) return false;
  }
  if (!digits(s, &i, 1, 2) || !takeChar(s, &i, ':') || !digits(s, &i, 2, 2) ||
      !takeChar(s, &i, ':') || !digits(s, &i, 2, 2)) {
    return false;
  }
  // With a minimum of 0 this cannot fail, so the result is not needed; a dot with no digits after
  // it is accepted.
  if (takeChar(s, &i, '.')) digits(s, &i, 0, s.size());
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size() || (takeChar(s, &i, 'Z') && i == s.size())) return true;
  if (!takeChar(s, &i, '+') && !takeChar(s, &i, '-')) return false;
  if (!digits(s, &i, 1, 2)) return false;
  // Minutes are optional, but a colon demands two digits: "+3" and "+03:30" pass, "+0330" is left
  // with unread digits and fails.
  if (takeChar(s, &i, ':') && !digits(s, &i, 2, 2)) return false;
  return i == s.size();
}

}  // namespace

// Goes by form alone, so an integer too large for any setting still resolves to kInt. "2019-09-27"
// is refused by splitInt at the first '-', then by parseFloatText for its unread rest, and so
// reaches the timestamp test.
ScalarKind resolvePlainScalar(std::string_view s) {
  if (isNullText(s)) return ScalarKind::kNull;
  if (parseYamlBool(s)) return ScalarKind::kBool;
  if (s == "<<") return ScalarKind::kMerge;
  IntText it;
  if (splitInt(s, &it)) return ScalarKind::kInt;
  double d;
  if (parseFloatText(s, &d)) return ScalarKind::kFloat;
  if (isTimestamp(s)) return ScalarKind::kTimestamp;
  return ScalarKind::kStr;
}

std::string_view shortTag(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::kNull:
      return "!!null";
    case ScalarKind::kBool:
      return "!!bool";
    case ScalarKind::kInt:
      return "!!int";
    case ScalarKind::kFloat:
      return "!!float";
    case ScalarKind::kTimestamp:
      return "!!timestamp";
    case ScalarKind::kMerge:
      return "!!merge";
    case ScalarKind::kStr:
      break;
  }
  return "!!str";
}

std::optional<bool> parseYamlBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Writes `*out` only when it returns kOk. Any width outside 2 to 64 is treated as 64, which also
// keeps the shift below within the 64-bit type.
NumberParse parseYamlInteger(std::string_view s, int bits, std::int64_t* out) {
  if (bits < 2 || bits > 64) bits = 64;
  // For 8 bits this is 127; the negative side reaches one further, to -128.
  const std::uint64_t maxPositive = (std::uint64_t{1} << (bits - 1)) - 1;
  IntText it;
  if (splitInt(s, &it)) {
    std::uint64_t magnitude = 0;
    const auto base = static_cast<std::uint64_t>(it.base);
    for (char c : it.digits) {
      if (c == '_') continue;
      auto d = static_cast<std::uint64_t>(digitValue(c));
      // Tests for overflow before multiplying: the division asks whether magnitude * base + d
      // would still fit into 64 bits.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
        return NumberParse::kOutOfRange;
      }
      magnitude = magnitude * base + d;
    }
    if (it.negative) {
      // The sum cannot wrap, as maxPositive is at most 2^63 - 1. With 8 bits "-128" passes and
      // becomes -127 - 1, while "-129" is out of range.
      if (magnitude > maxPositive + 1) return NumberParse::kOutOfRange;
      // Two's complement of the magnitude, without overflowing on the minimum.
      *out = magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    } else {
      if (magnitude > maxPositive) return NumberParse::kOutOfRange;
      *out = static_cast<std::int64_t>(magnitude);
    }
    return NumberParse::kOk;
  }
  double d = 0;
  if (!parseFloatText(s, &d)) return NumberParse::kNotNumber;
  // Infinities and NaN are numbers in form but have no integer value, and converting them to an
  // integer would be undefined.
  if (!std::isfinite(d)) return NumberParse::kOutOfRange;
  // Truncating before the range test lets "127.9" fit into 8 bits as 127 and "-128.9" as -128.
  const double t = std::trunc(d);
  // A power of two is exact as a double, whereas 2^63 - 1 is not; hence the upper limit is tested
  // with >= against the bound itself.
  const double bound = std::ldexp(1.0, bits - 1);
  if (t >= bound || t < -bound) return NumberParse::kOutOfRange;
  *out = static_cast<std::int64_t>(t);
  return NumberParse::kOk;
}

}  // namespace dravel
