// File fingerprints: the MD5 digest of the whole content.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "platform/file_system.h"

namespace dravel {

// Streams the file at `path` through MD5 and puts the digest as 32 lower-case
// hexadecimal characters in *hex. On failure *hex is empty and the error names
// the operation and the path. When `identity` is given it is filled from the
// opened file before its content is read. Thread-safe; each thread reuses one
// read buffer.
Error hash_file_md5(const std::string& path, std::string* hex, FileIdentity* identity = nullptr);

// The same for a file already open; `path` names it in errors. Reads at
// explicit offsets, so others may share the descriptor. With `content`, a
// file of at most kKeptContentBytes leaves there the bytes it was
// fingerprinted from (otherwise it is left empty), so that a copy can write
// them without reading the file again.
inline constexpr std::size_t kKeptContentBytes = 64 * 1024;
Error hash_source_md5(const SourceFile& file, const std::string& path, std::string* hex,
                      std::string* content = nullptr);

}  // namespace dravel
