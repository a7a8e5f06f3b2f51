// Path rules as pure text, with the platform's style as a parameter so both
// styles are tested on any host and a Windows build needs no new rules.
#pragma once

#include <string>
#include <string_view>

#include "base/path_style.h"

namespace dravel {

char pathSeparator(PathStyle style = kNativePathStyle);
bool isPathSeparator(char c, PathStyle style = kNativePathStyle);

// The volume name at the start of `path`: "C:" or "\\host\share" in the
// Windows style, always empty in the POSIX style.
std::string_view volumeName(std::string_view path, PathStyle style = kNativePathStyle);

// Lexical clean: one separator between elements, "." elements dropped, ".."
// removing the element before it (dropped at the root, kept at the start of a
// relative path), no trailing separator; "" becomes ".". The Windows style
// also turns "/" into "\".
std::string cleanPath(std::string_view path, PathStyle style = kNativePathStyle);

// Joins the non-empty parts with the separator and cleans the result; all
// parts empty gives "".
std::string joinPath(std::string_view a, std::string_view b, PathStyle style = kNativePathStyle);

bool isAbsPath(std::string_view path, PathStyle style = kNativePathStyle);

// Everything but the last element, cleaned ("." when there is no directory).
std::string dirPart(std::string_view path, PathStyle style = kNativePathStyle);

// The last element, trailing separators ignored ("." for "", the separator
// for the root).
std::string baseName(std::string_view path, PathStyle style = kNativePathStyle);

}  // namespace dravel
