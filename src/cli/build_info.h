// The build's identity, recorded by the build itself (see build_info.cmake).
#pragma once

#include <string_view>

namespace dravel {

std::string_view projectVersion();  // the CMake project version, "1.0.0"
std::string_view gitCommit();       // abbreviated commit, "-modified" when the tree was; "unknown"
std::string_view buildDate();       // UTC, "2025-01-31"; honours SOURCE_DATE_EPOCH

}  // namespace dravel
