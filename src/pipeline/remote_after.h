// After every rule delivered a staged copy: what becomes of the remote file
// (remote_after), and when that may happen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/remote_source.h"
#include "ledger/ledger.h"
#include "sftp/session.h"

namespace dravel {

// True when the staged copy's record shows that the rules of group `group`
// handled it and none is owed (failed, waiting for an earlier rule, or
// cleared for a redelivery): only then may the remote file go. Pure.
bool stagedCopyDone(const std::optional<LedgerRecord>& staged, std::int32_t group);

// Deletes or moves (posix-rename, same server) `remotePath`, the remote
// file `name`, as `after` says; keep does nothing.
Error applyRemoteAfter(SftpSession& session, const RemoteAfter& after,
                       const std::string& remotePath, const std::string& name);

}  // namespace dravel
