// One SSH connection and its SFTP client as libssh2 holds them, with the
// error text of their last call. Internal to sftp/: the parts of a session
// (login, control channel, writes, renames) share it.
#pragma once

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/net.h"

namespace dravel {

struct SshConnection {
  NetSocket fd = kNoSocket;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;
  // Set once a failure left the connection unusable (lost, timed out, a
  // channel out of step).
  bool broken = false;
  std::vector<std::string> secrets;  // kept out of every error text

  SshConnection() = default;
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Dials `host` (no brackets) at `port` and completes the SSH handshake;
  // *dialledPort is the numeric port used. Nothing is checked or sent about
  // who we are yet.
  Error connect(const std::string& host, const std::string& port, int* dialledPort);

  // Starts the SFTP client over the logged-in connection.
  Error startSftp();

  // The error of the last libssh2 call; anything but an answer from the
  // server leaves the connection in an unknown state, so it is marked broken.
  Error lastError();

  // The library's code of its last error and its text.
  int lastErrorCode(std::string* text = nullptr) const;

  // Whether the last call failed with the SFTP status `status` from the
  // server.
  bool serverSaid(unsigned long status) const;
};

}  // namespace dravel
