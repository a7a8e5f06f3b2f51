// Who the server is and who we are: the host key check against known_hosts
// and the login by agent, key and password.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"
#include "sftp/connection.h"

namespace dravel {

// Checks the key the server presented during the handshake against the
// OpenSSH known_hosts file `knownHosts` (empty: ~/.ssh/known_hosts), under
// the name OpenSSH itself would record: "host" for port 22, "[host]:port"
// otherwise. No secret and no signature goes to a server before this passed.
Error checkHostKey(SshConnection* c, const std::string& host, int port,
                   const std::string& knownHosts);

// Logs in as configured: the agent, then the key, then the password, each
// tried only when configured; the password alone (possibly empty) when
// nothing is. The secrets read go to c->secrets; the error names the
// methods tried and holds no secret.
Error logIn(SshConnection* c, const SFTPupload& server);

}  // namespace dravel
