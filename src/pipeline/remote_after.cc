/*
 * Judges from the ledger whether a remote file may go, and carries out its removal or move; the
 * second step doesn't check the first.
 */
#include "pipeline/remote_after.h"

namespace dravel {

bool stagedCopyDone(const std::optional<LedgerRecord>& staged, std::int32_t group) {
  if (!staged || !staged->handled || staged->group != group) return false;
  // An empty list passes: a handled file that every rule skipped is done.
  for (const RuleState& r : staged->rules) {
    if (r.owed() || r.cleared()) return false;
  }
  return true;
}

Error applyRemoteAfter(SftpSession& session, const RemoteAfter& after,
                       const std::string& remotePath, const std::string& name) {
  switch (after.kind) {
    case RemoteAfter::Kind::kKeep:
      return Error();
    case RemoteAfter::Kind::kDelete:
      return session.remove(remotePath);
    case RemoteAfter::Kind::kMove:
      return session.rename(remotePath, after.moveTo + "/" + name);
  }
  return Error();
}

}  // namespace dravel
