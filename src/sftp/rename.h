// Putting a finished temporary file over its final name: posix-rename where
// the server offers it, else removal of the target and a plain rename.
// Internal to sftp/.
#pragma once

#include <string>

#include "base/error.h"
#include "sftp/connection.h"
#include "sftp/control_channel.h"

namespace dravel {

// Renames `from` over `to`, opening `control` first if it is not yet. A
// server that turns posix-rename down is renamed the plain way from then on.
Error renameOver(SshConnection* c, ControlChannel* control, const std::string& from,
                 const std::string& to);

}  // namespace dravel
