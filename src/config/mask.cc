#include "config/mask.h"

#include <utf8proc.h>

#include <string>

#include "logging/logger.h"

namespace dravel {

namespace {

char lowerAscii(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Lower-cases `in` into `out` with the simple Unicode mapping. Invalid UTF-8
// bytes become U+FFFD one byte at a time, so the result is always valid and
// the matcher below decodes it without checks.
void lowerInto(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
  const std::size_t n = in.size();
  // Most names are plain ASCII: lower those bytes in place without growing
  // the buffer one character at a time.
  out.resize(n);
  std::size_t i = 0;
  for (; i < n && p[i] < 0x80; ++i) out[i] = lowerAscii(p[i]);
  if (i == n) return;
  out.resize(i);
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(lowerAscii(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {
      cp = 0xFFFD;
      len = 1;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t k = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(k));
    i += static_cast<std::size_t>(len);
  }
}

// Byte length of the character a valid UTF-8 lead byte starts.
std::size_t charLen(char lead) {
  const auto c = static_cast<unsigned char>(lead);
  if (c < 0x80) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

// Decodes the first character of non-empty valid UTF-8.
char32_t decode(std::string_view s, std::size_t* len) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  *len = charLen(s[0]);
  switch (*len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

struct Syntax {
  bool escape;  // a backslash escapes the next character
  char sep;     // the path separator
};

// One class item: a character, escaped where the style allows. Fails on a
// missing item, "-" or "]" in its place, or a class that is not closed.
bool classChar(std::string_view& chunk, const Syntax& syn, char32_t* r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\' && syn.escape) {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  std::size_t n = 0;
  *r = decode(chunk, &n);
  chunk.remove_prefix(n);
  return !chunk.empty();
}

struct ChunkResult {
  std::string_view rest;
  bool ok = false;
  bool malformed = false;
};

// Compares a chunk's text (no leading stars) with the start of `s`. Stops
// without an error as soon as `s` runs out, so a malformed part further on
// is noticed only for names that reach it.
ChunkResult matchChunk(std::string_view chunk, std::string_view s, const Syntax& syn) {
  const ChunkResult noMatch;
  ChunkResult malformed;
  malformed.malformed = true;
  while (!chunk.empty()) {
    if (s.empty()) return noMatch;
    std::size_t n = 0;
    switch (chunk[0]) {
      case '[': {
        const char32_t r = decode(s, &n);
        s.remove_prefix(n);
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        for (int items = 0;; ++items) {
          if (items > 0 && !chunk.empty() && chunk[0] == ']') {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!classChar(chunk, syn, &lo)) return malformed;
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!classChar(chunk, syn, &hi)) return malformed;
          }
          if (lo <= r && r <= hi) matched = true;
        }
        if (matched == negated) return noMatch;
        break;
      }
      case '?':
        if (s[0] == syn.sep) return noMatch;
        s.remove_prefix(charLen(s[0]));
        chunk.remove_prefix(1);
        break;
      case '\\':
        if (syn.escape) {
          chunk.remove_prefix(1);
          if (chunk.empty()) return malformed;
        }
        [[fallthrough]];
      default:
        // Both sides are valid UTF-8 and UTF-8 is prefix-free, so equal
        // leading bytes mean an equal character.
        if (s[0] != chunk[0]) return noMatch;
        n = charLen(chunk[0]);
        if (s.size() < n) return noMatch;
        for (std::size_t k = 1; k < n; ++k) {
          if (s[k] != chunk[k]) return noMatch;
        }
        s.remove_prefix(n);
        chunk.remove_prefix(n);
        break;
    }
  }
  ChunkResult done;
  done.rest = s;
  done.ok = true;
  return done;
}

// Cuts the next chunk off `pattern`: leading stars, then the text up to the
// next star that is neither in a class nor escaped.
std::string_view scanChunk(std::string_view& pattern, const Syntax& syn, bool* star) {
  *star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool inRange = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && syn.escape) {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  std::string_view text = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return text;
}

MaskResult matchLowered(std::string_view pattern, std::string_view name, const Syntax& syn) {
  while (!pattern.empty()) {
    bool star = false;
    const std::string_view text = scanChunk(pattern, syn, &star);
    if (star && text.empty()) {
      // A trailing star takes the rest of the name.
      return name.find(syn.sep) == std::string_view::npos ? MaskResult::kMatch
                                                          : MaskResult::kNoMatch;
    }
    ChunkResult r = matchChunk(text, name, syn);
    if (r.ok && (r.rest.empty() || !pattern.empty())) {
      name = r.rest;
      continue;
    }
    if (r.malformed) return MaskResult::kMalformed;
    bool found = false;
    if (star) {
      // Let the stars take 1, 2, ... characters, never a separator.
      for (std::size_t i = 0; i < name.size() && name[i] != syn.sep;) {
        i += charLen(name[i]);
        r = matchChunk(text, name.substr(i), syn);
        if (r.ok) {
          if (pattern.empty() && !r.rest.empty()) continue;  // the last chunk must end the name
          name = r.rest;
          found = true;
          break;
        }
        if (r.malformed) return MaskResult::kMalformed;
      }
    }
    if (!found) return MaskResult::kNoMatch;
  }
  return name.empty() ? MaskResult::kMatch : MaskResult::kNoMatch;
}

// Lower-case buffers reused per thread: the scan compares every listed name
// with every exclusion mask, and this keeps that free of allocations.
struct Buffers {
  std::string mask;
  std::string name;
};
thread_local Buffers buffers;

Syntax syntaxOf(PathStyle style) {
  return Syntax{style == PathStyle::kPosix, style == PathStyle::kPosix ? '/' : '\\'};
}

// Compares one configured mask with a name lowered already, reporting a
// malformed mask.
bool matchesLowered(const std::string& mask, std::string_view lowName) {
  std::string& lowMask = buffers.mask;
  lowerInto(mask, lowMask);
  const MaskResult r = matchLowered(lowMask, lowName, syntaxOf(kNativePathStyle));
  if (r == MaskResult::kMalformed) {
    errorf("Ошибка проверки MASK ({}). {}", mask, "syntax error in pattern");
  }
  return r == MaskResult::kMatch;
}

bool anyExcludes(const std::vector<std::string>& masks, std::string_view name) {
  if (masks.empty()) return false;
  lowerInto(name, buffers.name);
  for (const auto& mask : masks) {
    if (matchesLowered(mask, buffers.name)) return true;
  }
  return false;
}

}  // namespace

MaskResult matchMask(std::string_view mask, std::string_view name, PathStyle style) {
  lowerInto(mask, buffers.mask);
  lowerInto(name, buffers.name);
  return matchLowered(buffers.mask, buffers.name, syntaxOf(style));
}

bool match(const CopyRule& rule, std::string_view srcFile) {
  if (rule.Masks.empty()) return false;
  lowerInto(srcFile, buffers.name);
  bool any = false;
  for (const auto& mask : rule.Masks) {
    if (matchesLowered(mask, buffers.name)) any = true;
  }
  return any;
}

bool matchExclude(const Config& cfg, std::string_view srcFile) {
  return anyExcludes(cfg.GlobalExcludeMasks, srcFile);
}

bool matchExclude(const ScanGroup& group, std::string_view srcFile) {
  return anyExcludes(group.ExcludeMasks, srcFile);
}

bool matchExclude(const CopyRule& rule, std::string_view srcFile) {
  return anyExcludes(rule.ExcludeMasks, srcFile);
}

bool needExclude(std::string_view file, const Config& startCfg, const ScanGroup& group,
                 const CopyRule& rule) {
  return matchExclude(startCfg, file) || matchExclude(group, file) || matchExclude(rule, file);
}

bool needProcess(std::string_view srcFile, const ScanGroup* group, const Config& startCfg,
                 const CopyRule& rule) {
  if (!match(rule, srcFile)) return false;
  static const ScanGroup kNoGroup;
  return !needExclude(srcFile, startCfg, group != nullptr ? *group : kNoGroup, rule);
}

}  // namespace dravel
