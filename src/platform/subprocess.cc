#include "platform/subprocess.h"

namespace dravel {
namespace {

// cmd.exe's argument as Windows programs split theirs: quoted, with
// backslashes doubled before a quote and quotes escaped.
std::string argvQuoted(std::string_view value) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

}  // namespace

std::string cmdWord(std::string_view value) {
  // Escaped characters never open cmd.exe's quoted state, so every ^ that
  // follows stays an escape: & | < > ( ) ^ " % ! are all literal to it, and
  // %NAME% finds no variable (the name it sees ends in ^).
  std::string out;
  for (char c : argvQuoted(value)) {
    switch (c) {
      case '&':
      case '|':
      case '<':
      case '>':
      case '(':
      case ')':
      case '^':
      case '"':
      case '%':
      case '!':
        out += '^';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

std::string lastLines(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t start = end;
  std::size_t lines = 0;
  while (start > 0) {
    if (text[start - 1] == '\n') {
      if (++lines == n) break;
    }
    --start;
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace dravel
