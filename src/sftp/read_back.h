// Reading a delivered remote file back for its MD5, over a session's own
// SFTP client. Internal to sftp/; upload.h offers it as verifyUploadSFTP.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "sftp/connection.h"
#include "sftp/control_channel.h"

namespace dravel {

// The MD5 of the remote file `path`: asked of the server where it hashes
// files itself (`control`, opened here if it is not yet), otherwise, or
// when the server turns the request down, streamed from the server through
// MD5, `buffer` at a time (libssh2 keeps several reads of a large buffer in
// flight). *md5Hex holds the digest (empty on failure), *bytes the bytes
// read (0 when the server hashed the file).
Error readBackMd5(SshConnection* c, ControlChannel* control, const std::string& path,
                  std::span<char> buffer, std::string* md5Hex, std::int64_t* bytes);

}  // namespace dravel
