// Path text and directory creation for the log files. Slash-separated paths;
// the results match what the configuration's users see in log lines.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace dravel {

// The shortest equivalent path by pure text: repeated slashes, "." elements
// and "x/.." pairs removed; "." for an empty result.
std::string cleanPath(std::string_view path);

// Everything before the last slash, cleaned; "." when there is no slash.
std::string dirName(std::string_view path);

// The last element, trailing slashes ignored; "." for an empty path.
std::string baseName(std::string_view path);

// dir and name joined by one slash, cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// Creates dir and its missing parents with `mode` (limited by the process's
// file-creation mask). An existing directory is success.
Error makeDirs(const std::string& dir, mode_t mode);

}  // namespace dravel
