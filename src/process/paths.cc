/*
 * Builds absolute paths from a directory text with time patterns and a file name. The public
 * functions all end in absPathAt, which expands the directory, joins the file and, if the result
 * is still relative, puts the working directory in front. They differ in where the moment comes
 * from and in the callback that supplies the working directory.
 */
#include "process/paths.h"

#include <chrono>

#include "platform/file_system.h"
#include "process/time_pattern.h"

namespace dravel {

Error getAbsPath(std::string_view dir, std::string_view file, std::string* out) {
  return getAbsPath(dir, file, nowMoment().wall, out);
}

namespace {

// `wd` is asked for only when the path is relative.
template <typename WorkingDir>
Error absPathAt(std::string_view dir, std::string_view file, WallTime moment, WorkingDir wd,
                std::string* out) {
  // Cleared before `dir` and `file` are read, so neither may be a view into *out.
  out->clear();
  // Patterns first, so a directive printing "/" (such as %x) nests directories.
  std::string joined = joinPath(formatTimePattern(dir, moment), file);
  if (isAbsPath(joined)) {
    *out = std::move(joined);
    return Error();
  }
  const std::string* base = nullptr;
  if (Error err = wd(&base); !err.ok()) return err;
  *out = joinPath(*base, joined);
  return Error();
}

}  // namespace

Error getAbsPath(std::string_view dir, std::string_view file, WallTime moment, std::string* out) {
  std::string wd;
  return absPathAt(
      dir, file, moment,
      [&](const std::string** base) {
        *base = &wd;
        return currentDirectory(&wd);
      },
      out);
}

Error getAbsPathCachedWd(std::string_view dir, std::string_view file, std::string* out) {
  struct Cached {
    std::string wd;
    std::chrono::steady_clock::time_point readAt{};
  };
  thread_local Cached cached;
  return absPathAt(
      dir, file, nowMoment().wall,
      [](const std::string** base) {
        const auto now = std::chrono::steady_clock::now();
        // A directory read at 10.0 s serves until just before 11.0 s. A failed read leaves readAt
        // alone, so the next relative path tries again.
        if (cached.wd.empty() || now - cached.readAt >= std::chrono::seconds(1)) {
          if (Error err = currentDirectory(&cached.wd); !err.ok()) return err;
          cached.readAt = now;
        }
        *base = &cached.wd;
        return Error();
      },
      out);
}

}  // namespace dravel
