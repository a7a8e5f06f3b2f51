/*
 * Turns the target of an HTTP request line into a clean path, a raw query and, where the path was
 * not clean, a redirect address. The target is split at the question mark before the path is
 * decoded, then dot segments and doubled slashes are resolved on the decoded text. A redirect
 * encodes the cleaned path again but passes the query on almost untouched.
 */
#include "http/request_path.h"

#include <fmt/format.h>

#include <vector>

namespace dravel {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes once only, so %252F gives %2F, and a plus sign stays a plus. False means a % without two
// hex digits after it; `out` then holds just the part before it and must not be used.
bool percentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) {
      return false;
    }
    const int hi = hexValue(in[i + 1]);
    const int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

namespace {

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (char ch : path) {
    // Without the cast a byte from 0x80 up could be negative and would not format as two hex
    // digits.
    const auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The query goes back as the client sent it; only bytes that have no place in
// a header line are encoded.
std::string escapeQuery(std::string_view query) {
  std::string out;
  for (char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    // The percent sign passes through, so %20 in the query is not encoded a second time into
    // %2520.
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

// Resolves the path without touching the file system: /a/./b/../c/ becomes /a/c/. A .. at the root
// is dropped, so the result cannot climb above it, and it begins with exactly one slash.
std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) {
    return "/";
  }
  // The segments have lost the final slash, so it is restored from the input; /a/b/.. ends in no
  // slash and gives /a.
  if (path.back() == '/') {
    out += '/';
  }
  return out;
}

namespace {

struct TargetParts {
  std::string path;  // percent-decoded where the encoding is valid
  // Points into the caller's request target, which must outlive this struct.
  std::string_view query;
  // Tells an empty query (/a?) from none (/a), so a redirect keeps the bare question mark.
  bool hasQuery = false;
};

TargetParts splitTarget(std::string_view requestTarget) {
  std::string_view target = requestTarget;
  // Absolute form: drop the scheme and the authority.
  const std::size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find_first_of("/?") > scheme) {
    target.remove_prefix(scheme + 3);
    const std::size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  TargetParts parts;
  std::string_view rawPath = target;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    parts.query = target.substr(q + 1);
    parts.hasQuery = true;
  }
  // With an invalid escape the whole path is taken literally, not half decoded.
  if (!percentDecode(rawPath, &parts.path)) {
    parts.path = std::string(rawPath);
  }
  return parts;
}

}  // namespace

std::string requestPath(std::string_view requestTarget) {
  return cleanRequestPath(splitTarget(requestTarget).path);
}

std::string requestQuery(std::string_view requestTarget) {
  return std::string(splitTarget(requestTarget).query);
}

// Returns an empty string when no redirect is needed. The comparison uses decoded text, so /a%20b
// is already clean, while /a//b?x=1 yields /a/b?x=1.
std::string redirectTarget(std::string_view requestTarget) {
  const TargetParts parts = splitTarget(requestTarget);
  const std::string clean = cleanRequestPath(parts.path);
  if (clean == parts.path) {
    return {};
  }
  std::string location = escapePath(clean);
  if (parts.hasQuery) {
    location += '?';
    location += escapeQuery(parts.query);
  }
  return location;
}

}  // namespace dravel
