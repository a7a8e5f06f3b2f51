// Upload of files to SFTP servers (SSH-2), over sessions kept open and reused
// per server, login and authentication.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/file_system.h"

namespace dravel {

enum class UploadOutcome {
  kDelivered,  // the whole file is on the server under its final name
  kFailed,     // reported through the error reporter
  kDeferred,   // not tried: the server is unreachable until `retryAt`; no report
};

struct UploadResult {
  UploadOutcome outcome = UploadOutcome::kFailed;
  // For kDeferred, and for a failure to reach the server: when the server
  // will next be dialled. Unset (WallTime::min()) otherwise.
  WallTime retryAt = WallTime::min();

  bool delivered() const { return outcome == UploadOutcome::kDelivered; }
};

// Copies the open local file `source` (read with pread from offset 0 to its
// end; `fileSource` is its path, for records only) to `fileDest` on
// `server`.
//
// Login: the ssh-agent (Agent), then the key (KeyFile with KeyPassphrase or
// KeyPassphraseFile), then the password (Password or PasswordFile), each
// tried only when configured; the password alone (possibly empty) when
// nothing is. The server's host key must match an entry of the OpenSSH
// known_hosts file KnownHosts (empty: ~/.ssh/known_hosts) before any login.
// No secret ever appears in a record, a message or on standard output.
//
// Delivery is atomic: the content goes to a dot-prefixed temporary name with
// a random part and a ".part" ending in the same remote folder, which is then
// renamed over `fileDest` (posix-rename@openssh.com where the server offers
// it, otherwise removal of `fileDest` followed by a rename). On any failure
// the temporary file is removed; one left behind by a lost connection is
// removed over the next session to the server.
//
// Sessions are pooled per (server, port, login, authentication): at most
// MaxConnections (below 1: 2) open, reused by later uploads, closed after
// 60 s idle or by closeSftpSessions. An upload whose session fails is retried
// once on a fresh session before it counts as failed. After a failure to
// reach or log in to the server it is not dialled again until its retry time
// (doubling from 2 s up to 5 min, reset by a success); uploads meanwhile
// return kDeferred at once, without reading the source or reporting.
//
// With `md5Hex`, the content is fingerprinted as it is read for the upload,
// so taking a fingerprint costs no read of its own: after a delivery it holds
// the MD5 of what was delivered, otherwise it is empty.
//
// Writes "<n> bytes copied\n" to standard output once the copy has started
// (n = 0 when it failed). Thread-safe.
UploadResult uploadSFTP(const SFTPupload& server, const SourceFile& source,
                        const std::string& fileSource, const std::string& fileDest,
                        std::string* md5Hex = nullptr);

// The same for a path: opens `fileSource` first ("Ошибка открытия файла
// исходного" when that fails). True only when the file was delivered.
bool uploadedSFTP(const SFTPupload& server, const std::string& fileSource,
                  const std::string& fileDest);

// Reads the delivered `fileDest` back from `server` (over a pooled session,
// the upload's own when it is idle) and compares its MD5 with `md5Hex`. A
// copy that differs, or cannot be read back, is removed where the session
// still allows it; the error says which. Counted on /metrics
// (dravel_verify_total). Thread-safe.
Error verifyUploadSFTP(const SFTPupload& server, const std::string& fileDest,
                       const std::string& md5Hex);

// When `server` may next be dialled, if it is unreachable now.
std::optional<WallTime> sftpServerRetryTime(const SFTPupload& server);

// Closes every idle session politely; sessions in use are closed when their
// upload ends. Later uploads open new sessions again. For the orderly stop.
void closeSftpSessions();

}  // namespace dravel
