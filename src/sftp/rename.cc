/*
 * Puts one remote file in the place of another. renameOver opens the control channel on first need
 * and tries posixRename there. When the channel offers none, or the server reports it unsupported,
 * plainRename does the work through the SFTP client.
 */
#include "sftp/rename.h"

#include "logging/logger.h"

namespace dravel {

namespace {

Error plainRename(SshConnection* c, const std::string& from, const std::string& to) {
  auto renameOnce = [&] {
    return libssh2_sftp_rename_ex(
        c->sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
        static_cast<unsigned>(to.size()),
        LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE);
  };
  if (renameOnce() == 0) return Error();
  Error first = c->lastError();
  // On a broken connection neither the removal nor the second rename could be sent.
  if (c->broken) return first;
  // SFTP version 3 renames refuse an existing target: remove it first.
  // Until the rename the final name is absent, never partial.
  if (libssh2_sftp_unlink_ex(c->sftp, to.data(), static_cast<unsigned>(to.size())) != 0 &&
      !c->serverSaid(LIBSSH2_FX_NO_SUCH_FILE)) {
    Error e = c->lastError();
    return Error::msg(fmt::format("rename {} to {}: {}", from, to, e.text()));
  }
  // `to` is absent by now, so a server that refused only because of an existing target accepts
  // this one.
  if (renameOnce() == 0) return Error();
  return Error::msg(fmt::format("rename {} to {}: {}", from, to, c->lastError().text()));
}

}  // namespace

Error renameOver(SshConnection* c, ControlChannel* control, const std::string& from,
                 const std::string& to) {
  if (!control->opened()) {
    if (Error e = control->open(); !e.ok()) return e;
  }
  if (control->renamesPosix()) {
    bool unsupported = false;
    Error e = control->posixRename(from, to, &unsupported);
    // Other failures end here, so the existing target is not removed because of them.
    if (e.ok() || !unsupported) return e;
    log.debugw("SFTP: posix-rename отклонён сервером, переименуем обычным способом", "error",
               e.text());
    control->forgoPosixRename();
  }
  return plainRename(c, from, to);
}

}  // namespace dravel
