// The destination and source path builder. The pure path rules it rests on
// live in base/path_rules.h, which this header brings along.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/path_rules.h"
#include "base/path_style.h"

namespace dravel {

// `dir` with its time patterns expanded at the current local time, joined
// with `file` (either may be empty), cleaned and made absolute against the
// working directory. Fails only when the working directory cannot be
// determined; *out is then empty.
Error getAbsPath(std::string_view dir, std::string_view file, std::string* out);
// The same at a given moment.
Error getAbsPath(std::string_view dir, std::string_view file, WallTime moment, std::string* out);

// The same at the current local time, with the working directory as a
// caller that resolves many paths keeps it: read again when older than a
// second (the service never changes it, but it may be renamed).
Error getAbsPathCachedWd(std::string_view dir, std::string_view file, std::string* out);

}  // namespace dravel
