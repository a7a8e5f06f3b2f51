// Reading a server's directory and fetching its files, over a session's
// libssh2 client. Internal to sftp/; session.h offers these to callers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sftp/connection.h"
#include "sftp/control_channel.h"

namespace dravel {

// One entry of a remote directory listing.
struct RemoteEntry {
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch, as the server gives it
  bool regular = false;    // a link, a directory or a special file is not
};

// The entries of `dir` but "." and "..", in the server's order.
Error listRemote(SshConnection* c, const std::string& dir, std::vector<RemoteEntry>* out);

// The status of `path` (not following a last link).
Error statRemote(SshConnection* c, const std::string& path, RemoteEntry* out);

// Streams `path` to `sink` from offset 0 to its end, `buffer` at a time
// (libssh2 keeps several reads of a large buffer in flight). *bytes: what
// was read. Where the server hashes files itself (md5-hash, check-file),
// the bytes are fingerprinted on the way and compared with its digest
// (*digestChecked); a difference is an error.
using FetchSink = std::function<Error(const char* data, std::size_t n)>;
// Reads stop once `expected` bytes came: the caller looks at the file's
// size again afterwards.
Error fetchRemote(SshConnection* c, ControlChannel* control, const std::string& path,
                  std::int64_t expected, std::span<char> buffer, const FetchSink& sink,
                  std::int64_t* bytes, bool* digestChecked);

// Streams `length` bytes of `path` from `offset` to `sink`, which gets the
// offset of each piece; fewer only when the file ends first (*bytes).
using RangeSink = std::function<Error(std::int64_t offset, const char* data, std::size_t n)>;
Error fetchRemoteRange(SshConnection* c, const std::string& path, std::int64_t offset,
                       std::int64_t length, std::span<char> buffer, const RangeSink& sink,
                       std::int64_t* bytes);

// Whether the server hashes files itself (the control channel opened to
// learn it).
Error serverHashesFiles(ControlChannel* control, bool* hashes);

}  // namespace dravel
