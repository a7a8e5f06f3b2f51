// Upload of one file to an SFTP server (SSH-2, password authentication).
#pragma once

#include <string>

namespace dravel {

// Copies the local file `fileSource` to `fileDest` on the server at
// `remote`:`port` as `user` with password `pass`. The server's host key must
// match an entry in the OpenSSH known_hosts file `knownHosts` (empty means
// ~/.ssh/known_hosts of the user running the service) before any
// authentication is attempted. The remote file is created or truncated; if
// writing fails part-way the partial remote file is removed.
//
// Returns true only when the whole file reached the server. Failures are
// reported through the error reporter; the password never appears in any
// record or message. On success writes "<n> bytes copied\n" to standard
// output. Thread-safe: any number of uploads may run at once.
bool uploadedSFTP(const std::string& user, const std::string& pass, const std::string& remote,
                  const std::string& port, const std::string& fileSource, const std::string& fileDest,
                  const std::string& knownHosts);

}  // namespace dravel
