#include "process/paths.h"

#include "platform/file_system.h"
#include "process/time_pattern.h"

namespace dravel {

Error getAbsPath(std::string_view dir, std::string_view file, std::string* out) {
  return getAbsPath(dir, file, nowMoment().wall, out);
}

Error getAbsPath(std::string_view dir, std::string_view file, WallTime moment, std::string* out) {
  out->clear();
  // Patterns first, so a directive printing "/" (such as %x) nests directories.
  std::string joined = joinPath(formatTimePattern(dir, moment), file);
  if (isAbsPath(joined)) {
    *out = std::move(joined);
    return Error();
  }
  std::string wd;
  if (Error err = currentDirectory(&wd); !err.ok()) return err;
  *out = joinPath(wd, joined);
  return Error();
}

}  // namespace dravel
