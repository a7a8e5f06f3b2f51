// The fetch of a settled remote file into the staging directory, from where
// the group's rules take it as they take a local file.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/remote_source.h"
#include "sftp/session.h"

namespace dravel {

// The rule key under which a remote file's ledger record (keyed by its
// URL) holds its fetch: delivered once the staged copy is complete, with
// the staged path as its target. No configured rule has this key.
constexpr std::int64_t kRemoteFetchRule = std::numeric_limits<std::int64_t>::min();

// The content token a fetch is recorded and claimed under: the remote
// size and modification time, as 32 hex characters.
std::string remoteContentToken(std::int64_t size, std::int64_t mtime);

// Where the file `name` of `source` is staged under `stagingRoot`
// (absolute): one directory per server and remote directory.
std::string stagedPathOf(const std::string& stagingRoot, const RemoteSource& source,
                         std::string_view name);

// True when a listed name may be staged: no separator, not "." or "..".
bool stageableName(std::string_view name);

struct StagedFetch {
  enum class Result {
    kFetched,  // complete under `staged`, made durable
    kChanged,  // the file changed on the server meanwhile: nothing kept
    kFailed,   // `error` says why; nothing kept
  };
  Result result = Result::kFailed;
  std::int64_t bytes = 0;      // read from the server
  bool digestChecked = false;  // the server's own digest matched as well
  Error error;
};

// Downloads `remotePath`, listed as `listed`, to a temporary name beside
// `staged` and puts it under `staged` only when its size is the listed one
// and the server still shows the file as listed. With `syncEach` the content
// is made durable before the rename; otherwise the caller makes a whole
// batch durable at once before it records any of them.
//
// A large file is read in parts at once over `session` and `partners`
// (other sessions to the same server), unless the server hashes files, when
// it is read in one piece for its digest.
StagedFetch fetchIntoStaging(SftpSession& session, const std::string& remotePath,
                             const RemoteEntry& listed, const std::string& staged, bool syncEach,
                             std::span<SftpSession* const> partners = {});

// From this size on a file is shared between sessions.
constexpr std::int64_t kSharedFetchBytes = 16 << 20;

}  // namespace dravel
