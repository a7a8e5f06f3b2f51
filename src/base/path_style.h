// Rules that differ between platforms but are pure text (path separator, volume
// names, whether a backslash escapes in masks) take the style as a parameter,
// so both are tested on Linux and a Windows build only adds platform files.
#pragma once

namespace dravel {

enum class PathStyle { kPosix, kWindows };

#if defined(_WIN32)
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

}  // namespace dravel
