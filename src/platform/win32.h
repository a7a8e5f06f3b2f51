// Helpers shared by the Windows platform files: UTF-8 at the service's
// boundary, UTF-16 toward the wide-character Win32 API, and errors whose
// text reads like the Linux build's ("open C:\x: No such file or
// directory") where the two systems mean the same thing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravel::win32 {

// Conversions that never fail: an invalid sequence becomes U+FFFD.
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view wide);

// A path for the wide API: "/" turned into "\", and the long-path prefix
// "\\?\" put before an absolute drive or UNC path, so paths past MAX_PATH
// work as on Linux.
std::wstring widePath(std::string_view utf8);

// The C library's errno value for a Win32 error code, or 0 when there is
// none that says the same.
int errnoOf(std::uint32_t code);

// "<context>: <text>", with kNotFound for a missing file or directory. The
// text is strerror's where errnoOf() knows the code, the system's message
// otherwise.
Error fromCode(std::string_view context, std::uint32_t code);

// fromCode() with GetLastError().
Error fromLastError(std::string_view context);

// Nanoseconds since the Unix epoch for a FILETIME's 100 ns ticks since 1601.
std::int64_t unixNanos(std::uint32_t low, std::uint32_t high);

}  // namespace dravel::win32
