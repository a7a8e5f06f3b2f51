// Reading a delivered remote file back for its MD5, over a session's own
// SFTP client. Internal to sftp/; upload.h offers it as verifyUploadSFTP.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "sftp/connection.h"

namespace dravel {

// Streams `path` from the server through MD5, `buffer` at a time (libssh2
// keeps several reads of a large buffer in flight). *md5Hex holds the digest
// (empty on failure), *bytes the bytes read.
Error readBackMd5(SshConnection* c, const std::string& path, std::span<char> buffer,
                  std::string* md5Hex, std::int64_t* bytes);

}  // namespace dravel
