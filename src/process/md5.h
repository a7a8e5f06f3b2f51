// File fingerprints: the MD5 digest of the whole content.
#pragma once

#include <cstddef>
#include <optional>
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
// file of at most kKeptContentBytes that came whole in one read leaves its
// bytes there (for a copy that need not read them again); otherwise it is
// left empty.
constexpr std::size_t kKeptContentBytes = std::size_t{64} << 10;
Error hash_source_md5(const SourceFile& file, const std::string& path, std::string* hex,
                      std::optional<std::string>* content = nullptr);

}  // namespace dravel
