// The build's identity, shown in the version log line and on the status page.
#pragma once

namespace dravel {

inline constexpr const char* version = "Build 49 by Zorvek";
inline constexpr const char* buildtime = "2019-09-27";

}  // namespace dravel
