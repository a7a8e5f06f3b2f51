/*
 * Path handling by text alone, plus recursive directory creation. dirName and joinPath pass their
 * result through cleanPath, while baseName slices the text as given. makeDirs climbs through
 * dirName until it meets an existing path, "." or "/", then creates directories on the way back
 * down.
 */
#include "logging/log_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace dravel {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it, so a/b/../c gives a/c. With nothing left to cancel,
      // a relative path keeps it and a rooted one drops it, since / has no parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that /main.log yields "/"; an empty text would clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  if (!s.empty()) s += '/';
  s.append(name);
  return cleanPath(s);
}

Error makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::fromErrno("mkdir " + dir, ENOTDIR);
  }
  const std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    Error e = makeDirs(parent, mode);
    if (!e.ok()) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved first because the stat below may overwrite errno.
    const int err = errno;
    // Another process may have made it in between.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::fromErrno("mkdir " + dir, err);
  }
  return Error();
}

}  // namespace dravel
