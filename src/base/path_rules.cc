/*
 * Works on paths as text alone and never asks the file system, so ".." removes the element before
 * it even where that element is a symbolic link. volumeLength finds where a drive or share ends,
 * and cleanPath rewrites only what follows, so ".." cannot eat into the volume. joinPath and
 * dirPart pass their results through cleanPath.
 */
#include "base/path_rules.h"

namespace dravel {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives the number of leading characters that form the volume, 0 for none. In the Windows style
// "C:\x" gives 2 and "\\srv\data\x" gives 10.
std::size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows || path.size() < 2) return 0;
  if (path[1] == ':' && isLetter(path[0])) return 2;
  // \\host\share: host and share not empty and not starting with ".".
  const std::size_t n = path.size();
  auto sep = [&](std::size_t i) { return isPathSeparator(path[i], style); };
  if (n < 5 || !sep(0) || !sep(1) || sep(2) || path[2] == '.') return 0;
  std::size_t i = 3;
  while (i < n - 1 && !sep(i)) ++i;
  // The host name ran up to the last character, so no share can follow: "\\srv\" has no volume.
  if (i >= n - 1) return 0;
  ++i;  // the share name starts here
  if (sep(i) || path[i] == '.') return 0;
  while (i < n && !sep(i)) ++i;
  return i;
}

std::string fromSlash(std::string s, PathStyle style) {
  if (style == PathStyle::kWindows) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

}  // namespace

char pathSeparator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

bool isPathSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

std::string_view volumeName(std::string_view path, PathStyle style) {
  return path.substr(0, volumeLength(path, style));
}

std::string cleanPath(std::string_view original, PathStyle style) {
  const std::size_t volLen = volumeLength(original, style);
  const std::string_view vol = original.substr(0, volLen);
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // A UNC volume alone stays as it is; "" and "C:" mean the current directory.
    if (volLen > 1 && original[1] != ':') return fromSlash(std::string(original), style);
    std::string s(original);
    s.push_back('.');
    return s;
  }
  const char sepChar = pathSeparator(style);
  auto sep = [&](char c) { return isPathSeparator(c, style); };
  const bool rooted = sep(path[0]);
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[:dotdot] is what ".." can no longer remove
  if (rooted) {
    out += sepChar;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (sep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || sep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || sep(path[r + 2]))) {
      // Reading path[r + 1] in this branch's test stays in range because a "." at the very end was
      // taken by the branch before.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element together with its separator: "a/b" shrinks to "a". For "/a" the
        // walk stops at dotdot, which is 1, and the root stays.
        std::size_t w = out.size() - 1;
        while (w > dotdot && !sep(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sepChar;
        out += "..";
        // Moving the mark behind the kept ".." stops the next one from removing it, so "../.."
        // stays whole.
        dotdot = out.size();
      }
    } else {
      // The separator goes before an element, not after it, so none trails; a bare root already
      // ends in one.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sepChar;
      while (r < n && !sep(path[r])) out += path[r++];
    }
  }
  if (out.empty()) out.push_back('.');
  return fromSlash(std::string(vol) + out, style);
}

std::string joinPath(std::string_view a, std::string_view b, PathStyle style) {
  if (a.empty() && b.empty()) return std::string();
  if (a.empty()) return cleanPath(b, style);
  if (b.empty()) return cleanPath(a, style);
  std::string joined(a);
  joined += pathSeparator(style);
  joined += b;
  return cleanPath(joined, style);
}

bool isAbsPath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
  const std::size_t volLen = volumeLength(path, style);
  if (volLen == 0) return false;
  if (volLen > 2) return true;  // UNC
  // "C:x" is relative to the current directory of drive C, so a drive needs a separator after it.
  return path.size() > volLen && isPathSeparator(path[volLen], style);
}

std::string dirPart(std::string_view path, PathStyle style) {
  const std::size_t volLen = volumeLength(path, style);
  std::size_t i = path.size();
  while (i > volLen && !isPathSeparator(path[i - 1], style)) --i;
  std::string dir = cleanPath(path.substr(volLen, i - volLen), style);
  // Without this a bare share would come out with a "." stuck to its name.
  if (dir == "." && volLen > 2) return fromSlash(std::string(path.substr(0, volLen)), style);
  return fromSlash(std::string(path.substr(0, volLen)), style) + dir;
}

std::string baseName(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (path.size() > 1 && isPathSeparator(path.back(), style)) path.remove_suffix(1);
  path = path.substr(volumeLength(path, style));
  std::size_t i = path.size();
  while (i > 0 && !isPathSeparator(path[i - 1], style)) --i;
  path = path.substr(i);
  // Nothing is left for a root: "/" gives "/", and "C:\" loses its separator, then its volume, and
  // gives "\".
  if (path.empty()) return std::string(1, pathSeparator(style));
  return std::string(path);
}

}  // namespace dravel
