#include "sftp/upload.h"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"
#include "sftp/tcp_connect.h"

namespace dravel {

namespace {

constexpr std::chrono::milliseconds kConnectLimit{30000};
// Bounds every blocking libssh2 call (handshake, authentication, each write
// and close), so a server that stops answering cannot hold a worker forever.
constexpr long kSessionTimeoutMs = 60000;
// libssh2 cuts a write into 30000-byte requests and keeps all of them in
// flight; a buffer of about 1 MiB keeps the pipe full. The buffer is twice
// that so it can be refilled before the requests in flight run out.
constexpr size_t kPipelineBytes = size_t{1} << 20;
constexpr int kDefaultSshPort = 22;

// libssh2_init is not thread-safe; every upload goes through here first.
Error initLibrary() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = libssh2_init(0); });
  if (rc != 0) return Error::msg(fmt::format("libssh2 initialisation failed ({})", rc));
  return Error();
}

// Library texts are passed on to logs and the status page; make certain the
// password can never ride along inside one.
std::string withoutSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

const char* sftpStatusName(unsigned long code) {
  static const char* const kNames[] = {
      "ok",                     "end of file",        "no such file",       "permission denied",
      "failure",                "bad message",        "no connection",      "connection lost",
      "operation unsupported",  "invalid handle",     "no such path",       "file already exists",
      "write protected",        "no media",           "no space on file system", "quota exceeded",
      "unknown principal",      "lock conflict",      "directory not empty", "not a directory",
      "invalid file name",      "link loop"};
  if (code < sizeof kNames / sizeof kNames[0]) return kNames[code];
  return "unknown status";
}

Error sessionError(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const std::string& pass) {
  char* msg = nullptr;
  int len = 0;
  int code = libssh2_session_last_error(session, &msg, &len, 0);
  std::string text = (msg != nullptr && len > 0) ? std::string(msg, static_cast<size_t>(len)) : "unknown error";
  if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr) {
    unsigned long status = libssh2_sftp_last_error(sftp);
    text += fmt::format(": SFTP status {} ({})", status, sftpStatusName(status));
  } else if (code != 0) {
    text += fmt::format(" (libssh2 error {})", code);
  }
  return Error::msg(withoutSecret(std::move(text), pass));
}

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

struct KeyType {
  int knownHostType;  // 0: not one known_hosts can hold
  const char* name;
};

KeyType keyTypeOf(int hostKeyType) {
  switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return {LIBSSH2_KNOWNHOST_KEY_SSHRSA, "ssh-rsa"};
    case LIBSSH2_HOSTKEY_TYPE_DSS: return {LIBSSH2_KNOWNHOST_KEY_SSHDSS, "ssh-dss"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return {LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ecdsa-sha2-nistp256"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return {LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ecdsa-sha2-nistp384"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return {LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ecdsa-sha2-nistp521"};
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return {LIBSSH2_KNOWNHOST_KEY_ED25519, "ssh-ed25519"};
    default: return {0, "unknown"};
  }
}

// Checks the key the server presented during the handshake against the
// OpenSSH known_hosts file, under the name OpenSSH itself would record:
// "host" for port 22, "[host]:port" otherwise.
Error checkHostKey(LIBSSH2_SESSION* session, const std::string& host, int port, const std::string& knownHosts) {
  const std::string path = knownHosts.empty() ? homeDirectory() + "/.ssh/known_hosts" : knownHosts;
  size_t keyLen = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(session, &keyLen, &type);
  if (key == nullptr) return Error::msg("the server presented no host key");
  const KeyType keyType = keyTypeOf(type);
  if (keyType.knownHostType == 0) return Error::msg("the server's host key is of an unsupported type");

  std::ifstream in(path);
  if (!in) return Error::fromErrno(fmt::format("read known hosts {}", path), errno);
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session);
  if (hosts == nullptr) return Error::msg("out of memory");
  // Read line by line: libssh2's own file reader gives up on the first line
  // it does not understand (markers, unfamiliar key types), which would make
  // one odd entry break every upload.
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) continue;
    libssh2_knownhost_readline(hosts, line.data(), line.size(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  }
  const std::string name = port == kDefaultSshPort ? host : fmt::format("[{}]:{}", host, port);
  int rc = libssh2_knownhost_checkp(hosts, name.c_str(), -1, key, keyLen,
                                    LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyType.knownHostType, nullptr);
  libssh2_knownhost_free(hosts);
  switch (rc) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return Error();
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return Error::msg(fmt::format("host key of {} differs from the one recorded in {}", name, path));
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return Error::msg(fmt::format("no {} key for {} in {}", keyType.name, name, path));
    default: return Error::msg(fmt::format("host key of {} could not be checked", name));
  }
}

// The four objects of one upload. Declared in opening order, so leaving the
// function closes them in reverse order; an object never opened holds
// nothing and closes nothing.
struct Connection {
  int fd = -1;
  LIBSSH2_SESSION* session = nullptr;
  ~Connection() {
    if (session != nullptr) {
      libssh2_session_disconnect(session, "Normal Shutdown");
      libssh2_session_free(session);
    }
    if (fd >= 0) ::close(fd);
  }
};

struct SftpClient {
  LIBSSH2_SFTP* sftp = nullptr;
  ~SftpClient() {
    if (sftp != nullptr) libssh2_sftp_shutdown(sftp);
  }
};

struct LocalFile {
  int fd = -1;
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
  }
};

struct RemoteFile {
  LIBSSH2_SFTP_HANDLE* handle = nullptr;
  // Closes the handle; the result is the server's answer to the close.
  int close() {
    int rc = handle != nullptr ? libssh2_sftp_close_handle(handle) : 0;
    handle = nullptr;
    return rc;
  }
  ~RemoteFile() { close(); }
};

std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Error connect(Connection& c, const std::string& user, const std::string& pass, const std::string& remote,
              const std::string& port, const std::string& knownHosts) {
  if (Error e = initLibrary(); !e.ok()) return e;
  const std::string host = stripBrackets(remote);
  TcpConnection tcp;
  if (Error e = connectTcp(host, port, kConnectLimit, &tcp); !e.ok()) return e;
  c.fd = tcp.fd;
  c.session = libssh2_session_init();
  if (c.session == nullptr) return Error::msg("cannot create an SSH session");
  libssh2_session_set_blocking(c.session, 1);
  libssh2_session_set_timeout(c.session, kSessionTimeoutMs);
  if (libssh2_session_handshake(c.session, c.fd) != 0) return sessionError(c.session, nullptr, pass);
  // The password goes to no one whose key we have not recognised.
  if (Error e = checkHostKey(c.session, host, tcp.port, knownHosts); !e.ok()) return e;
  if (libssh2_userauth_password_ex(c.session, user.data(), static_cast<unsigned>(user.size()), pass.data(),
                                   static_cast<unsigned>(pass.size()), nullptr) != 0) {
    return sessionError(c.session, nullptr, pass);
  }
  return Error();
}

// Reads `fd` to its end into the remote file. Keeps between one and two
// pipeline buffers handed to libssh2, so its requests stay in flight while
// the next part of the file is read.
Error copyContent(int fd, LIBSSH2_SFTP_HANDLE* remote, LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp,
                  const std::string& pass, std::int64_t* copied) {
  std::vector<char> buf(2 * kPipelineBytes);
  size_t begin = 0;  // first byte not yet acknowledged by the server
  size_t end = 0;    // end of the data read from the file
  bool eof = false;
  for (;;) {
    if (!eof && end - begin < kPipelineBytes) {
      if (begin > 0) {
        std::memmove(buf.data(), buf.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      while (!eof && end < buf.size()) {
        ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno("read", errno);
        if (n == 0) eof = true;
        end += static_cast<size_t>(n);
      }
    }
    if (begin == end) return Error();
    ssize_t n = libssh2_sftp_write(remote, buf.data() + begin, end - begin);
    if (n < 0) return sessionError(session, sftp, pass);
    begin += static_cast<size_t>(n);
    *copied += n;
  }
}

// The count line goes out in one write so lines of parallel uploads never mix.
void printCount(std::int64_t count) {
  const std::string line = fmt::format("{} bytes copied\n", count);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool uploadedSFTP(const std::string& user, const std::string& pass, const std::string& remote,
                  const std::string& port, const std::string& fileSource, const std::string& fileDest,
                  const std::string& knownHosts) {
  log.debugw("Работа с SFTP", "user", user, "remote", remote, "port", port, "fileSource", fileSource, "fileDest",
             fileDest);
  const std::string address = remote + ":" + port;

  Connection conn;
  if (Error e = connect(conn, user, pass, remote, port, knownHosts); !e.ok()) {
    errorln("Ошибка подключения", address, e);
    return false;
  }

  SftpClient client;
  client.sftp = libssh2_sftp_init(conn.session);
  if (client.sftp == nullptr) {
    errorln("Ошибка создания клиента", address, sessionError(conn.session, nullptr, pass));
    return false;
  }

  LocalFile local;
  local.fd = ::open(fileSource.c_str(), O_RDONLY | O_CLOEXEC);
  if (local.fd < 0) {
    errorln("Ошибка открытия файла исходного", fileSource, Error::fromErrno("", errno));
    return false;
  }

  RemoteFile remoteFile;
  remoteFile.handle = libssh2_sftp_open_ex(
      client.sftp, fileDest.data(), static_cast<unsigned>(fileDest.size()),
      LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC,
      // libssh2 always sends a mode; 0666 is what OpenSSH applies when none
      // is given, so the server's umask decides as usual.
      LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IWGRP |
          LIBSSH2_SFTP_S_IROTH | LIBSSH2_SFTP_S_IWOTH,
      LIBSSH2_SFTP_OPENFILE);
  if (remoteFile.handle == nullptr) {
    errorln("Ошибка создания файла удаленного", fileDest, sessionError(conn.session, client.sftp, pass));
    return false;
  }

  std::int64_t copied = 0;
  Error copyError = copyContent(local.fd, remoteFile.handle, conn.session, client.sftp, pass, &copied);
  // The server's answer to the close is the last word on whether the content
  // was stored, so a failed close fails the copy.
  if (remoteFile.close() != 0 && copyError.ok()) copyError = sessionError(conn.session, client.sftp, pass);
  if (!copyError.ok()) {
    copied = 0;
    errorln("Ошибка копирования файла", fileDest, copyError);
  }
  printCount(copied);
  if (copyError.ok()) return true;

  // Leave no truncated file under the final name for someone to pick up.
  if (libssh2_sftp_unlink_ex(client.sftp, fileDest.data(), static_cast<unsigned>(fileDest.size())) != 0) {
    errorln("Ошибка удаления файла удаленного", fileDest, sessionError(conn.session, client.sftp, pass));
  }
  return false;
}

}  // namespace dravel
