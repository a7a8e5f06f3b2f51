/*
 * Opens an SSH connection in steps and turns libssh2's failures into error texts. connect() dials
 * and shakes hands, and startSftp() needs the session that leaves behind, already logged in. Each
 * step stores its handle in the object at once, so the destructor can release whatever a failed
 * step left.
 */
#include "sftp/connection.h"

#include <chrono>
#include <mutex>

#include "sftp/secrets.h"
#include "sftp/wire.h"

namespace dravel {

namespace {

constexpr std::chrono::milliseconds kConnectLimit{30000};
// Bounds every blocking libssh2 call (handshake, authentication, each write
// and close), so a server that stops answering cannot hold a worker forever.
constexpr long kSessionTimeoutMs = 60000;

// libssh2_init is not thread-safe; every session goes through here first.
Error initLibrary() {
  // The result is kept: after a failed initialisation, later callers get the same error without
  // another attempt.
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = libssh2_init(0); });
  if (rc != 0) return Error::msg(fmt::format("libssh2 initialisation failed ({})", rc));
  return Error();
}

}  // namespace

// Released in reverse order of creation, since the SFTP client uses the session and the session
// uses the socket.
SshConnection::~SshConnection() {
  if (sftp != nullptr) libssh2_sftp_shutdown(sftp);
  if (session != nullptr) {
    libssh2_session_disconnect(session, "Normal Shutdown");
    libssh2_session_free(session);
  }
  if (fd != kNoSocket) closeSocket(fd);
}

Error SshConnection::connect(const std::string& host, const std::string& port, int* dialledPort) {
  if (Error e = initLibrary(); !e.ok()) return e;
  TcpConnection tcp;
  if (Error e = connectTcp(host, port, kConnectLimit, &tcp); !e.ok()) return e;
  fd = tcp.fd;
  *dialledPort = tcp.port;
  session = libssh2_session_init();
  if (session == nullptr) return Error::msg("cannot create an SSH session");
  libssh2_session_set_blocking(session, 1);
  // Set before the handshake, so that call is bounded too.
  libssh2_session_set_timeout(session, kSessionTimeoutMs);
  if (libssh2_session_handshake(session, static_cast<libssh2_socket_t>(fd)) != 0)
    return lastError();
  return Error();
}

Error SshConnection::startSftp() {
  sftp = libssh2_sftp_init(session);
  // sftp is null here, so lastError() marks the connection broken.
  if (sftp == nullptr) return lastError();
  return Error();
}

int SshConnection::lastErrorCode(std::string* text) const {
  char* msg = nullptr;
  int len = 0;
  // With 0 as the last argument the text stays libssh2's own buffer, so it is copied below and not
  // freed.
  const int code = libssh2_session_last_error(session, &msg, &len, 0);
  if (text != nullptr) {
    *text =
        (msg != nullptr && len > 0) ? std::string(msg, static_cast<size_t>(len)) : "unknown error";
  }
  return code;
}

Error SshConnection::lastError() {
  std::string text;
  const int code = lastErrorCode(&text);
  // An SFTP status means that the server answered and the connection is still in step, so broken
  // is left as it was.
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr) {
    unsigned long status = libssh2_sftp_last_error(sftp);
    text += fmt::format(": SFTP status {} ({})", status, sftp_wire::statusName(status));
  } else {
    if (code != 0) text += fmt::format(" (libssh2 error {})", code);
    broken = true;
  }
  return Error::msg(withoutSecrets(std::move(text), secrets));
}

bool SshConnection::serverSaid(unsigned long status) const {
  int code = libssh2_session_last_errno(session);
  // The code is tested first, because the SFTP status may be left from an earlier call.
  return code == LIBSSH2_ERROR_SFTP_PROTOCOL && libssh2_sftp_last_error(sftp) == status;
}

}  // namespace dravel
