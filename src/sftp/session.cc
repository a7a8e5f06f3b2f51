#include "sftp/session.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "platform/base64.h"
#include "platform/descriptor.h"
#include "platform/md5_digest.h"
#include "platform/net.h"
#include "platform/user_environment.h"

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
// A secret file is a line or so; anything far larger is not one.
constexpr std::streamsize kMaxSecretBytes = 64 * 1024;
// Room left in a 255-byte directory entry for ".", ".<random>.part".
constexpr size_t kMaxTempBaseBytes = 200;

// SFTP version 3 packet types and status codes used on the control channel.
constexpr unsigned char kFxpInit = 1;
constexpr unsigned char kFxpVersion = 2;
constexpr unsigned char kFxpOpen = 3;
constexpr unsigned char kFxpClose = 4;
constexpr unsigned char kFxpWrite = 6;
constexpr unsigned char kFxpStatus = 101;
constexpr unsigned char kFxpHandle = 102;
constexpr unsigned char kFxpExtended = 200;
constexpr std::uint32_t kFxfWriteCreateExclusive = 0x02 | 0x08 | 0x20;
constexpr std::uint32_t kAttrPermissions = 0x04;
constexpr std::uint32_t kFxOk = 0;
constexpr std::uint32_t kFxPermissionDenied = 3;
constexpr std::uint32_t kFxOpUnsupported = 8;
constexpr size_t kMaxControlPacket = 256 * 1024;
constexpr const char* kPosixRename = "posix-rename@openssh.com";
// Files up to this size go over the control channel with all their writes
// and the close in one send (see directPut).
constexpr std::int64_t kDirectPutBytes = 256 * 1024;
// Data per write request there: every server takes packets of 34000 bytes.
constexpr size_t kDirectWriteBytes = 32000;

// libssh2_init is not thread-safe; every session goes through here first.
Error initLibrary() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] { rc = libssh2_init(0); });
  if (rc != 0) return Error::msg(fmt::format("libssh2 initialisation failed ({})", rc));
  return Error();
}

// Library texts are passed on to logs and the status page; make certain no
// secret can ever ride along inside one.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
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

std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The content of a file holding one secret; one final line end is not part
// of it. The key names the setting in errors.
Error readSecretFile(const char* key, const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::fromErrno(fmt::format("{} {}", key, path), errno);
  std::string text(static_cast<size_t>(kMaxSecretBytes) + 1, '\0');
  in.read(text.data(), kMaxSecretBytes + 1);
  if (in.bad()) return Error::msg(fmt::format("{} {}: read error", key, path));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > static_cast<size_t>(kMaxSecretBytes)) {
    return Error::msg(fmt::format("{} {}: larger than {} bytes", key, path, kMaxSecretBytes));
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  *out = std::move(text);
  return Error();
}

// One secret given in fm.yaml or in a file of its own, never both.
Error secretOf(const char* key, const std::string& inline_, const char* fileKey, const std::string& file,
               std::string* out) {
  if (!inline_.empty() && !file.empty()) return Error::msg(fmt::format("both {} and {} are set; use one", key, fileKey));
  if (file.empty()) {
    *out = inline_;
    return Error();
  }
  return readSecretFile(fileKey, file, out);
}

std::string lastErrorText(LIBSSH2_SESSION* session, int* code) {
  char* msg = nullptr;
  int len = 0;
  *code = libssh2_session_last_error(session, &msg, &len, 0);
  return (msg != nullptr && len > 0) ? std::string(msg, static_cast<size_t>(len)) : "unknown error";
}

// Whether the private key file holds an RSA key, in PEM or OpenSSH form (the
// public half of the latter is not encrypted).
bool isRsaKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(16384, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.find("-----BEGIN RSA PRIVATE KEY-----") != std::string::npos) return true;
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  size_t at = head.find(begin);
  if (at == std::string::npos) return false;
  std::string body;
  for (char c : head.substr(at + begin.size(), 400)) {
    if (c == '-') break;
    if (c != '\n' && c != '\r') body += c;
  }
  body.resize(body.size() / 4 * 4);
  std::string raw;
  if (!decodeBase64(body, &raw) || raw.empty()) return false;
  return raw.find(std::string("\0\0\0\7ssh-rsa", 11)) != std::string::npos;
}

void putU32(std::string* out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out->append(b, 4);
}

void putString(std::string* out, std::string_view s) {
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out->append(s);
}

void putU64(std::string* out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v >> 32));
  putU32(out, static_cast<std::uint32_t>(v));
}

// Appends one framed request: its length, type and id, then `fields`.
template <typename Fields>
void appendRequest(std::string* out, unsigned char type, std::uint32_t id, Fields&& fields) {
  const size_t start = out->size();
  putU32(out, 0);
  out->push_back(static_cast<char>(type));
  putU32(out, id);
  fields(out);
  const auto len = static_cast<std::uint32_t>(out->size() - start - 4);
  for (int i = 0; i < 4; ++i) (*out)[start + static_cast<size_t>(i)] = static_cast<char>(len >> (24 - 8 * i));
}

// Reads SFTP packet fields; any read past the end marks the packet bad.
class PacketReader {
 public:
  explicit PacketReader(const std::string& p) : p_(p) {}
  std::uint32_t u32() {
    if (pos_ + 4 > p_.size()) return fail();
    const auto* b = reinterpret_cast<const unsigned char*>(p_.data() + pos_);
    pos_ += 4;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  unsigned char byte() {
    if (pos_ + 1 > p_.size()) return static_cast<unsigned char>(fail());
    return static_cast<unsigned char>(p_[pos_++]);
  }
  std::string text() {
    const std::uint32_t n = u32();
    if (bad_ || pos_ + n > p_.size()) return (fail(), std::string());
    std::string s = p_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  bool atEnd() const { return pos_ >= p_.size(); }
  bool bad() const { return bad_; }

 private:
  std::uint32_t fail() {
    bad_ = true;
    pos_ = p_.size();
    return 0;
  }
  const std::string& p_;
  size_t pos_ = 0;
  bool bad_ = false;
};

}  // namespace

std::string temporaryNameFor(const std::string& dest, const std::string& random) {
  const size_t slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : dest.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  if (base.size() > kMaxTempBaseBytes) {
    size_t cut = kMaxTempBaseBytes;
    // Never end inside a UTF-8 sequence: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return dir + "." + base + "." + random + ".part";
}

struct SftpSession::Impl {
  NetSocket fd = kNoSocket;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_SFTP* sftp = nullptr;
  // The second SFTP channel, opened on the first rename only: libssh2 1.10
  // neither shows the server's extensions nor sends extended requests, so
  // posix-rename goes over a channel of our own.
  LIBSSH2_CHANNEL* control = nullptr;
  enum class Rename { kUnknown, kPosix, kPlain } rename = Rename::kUnknown;
  std::uint32_t nextId = 1;
  // The handle the last open on the control channel returned, and whether
  // the next one is still expected to be the same (see directPut).
  std::string lastHandle;
  bool guessHandles = true;
  bool broken = false;
  std::vector<std::string> secrets;  // kept out of every error text

  ~Impl() {
    if (control != nullptr) libssh2_channel_free(control);
    if (sftp != nullptr) libssh2_sftp_shutdown(sftp);
    if (session != nullptr) {
      libssh2_session_disconnect(session, "Normal Shutdown");
      libssh2_session_free(session);
    }
    if (fd != kNoSocket) closeSocket(fd);
  }

  // The error of the last libssh2 call; anything but an answer from the
  // server leaves the connection in an unknown state, so it is not reused.
  Error lastError() {
    int code = 0;
    std::string text = lastErrorText(session, &code);
    if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp != nullptr) {
      unsigned long status = libssh2_sftp_last_error(sftp);
      text += fmt::format(": SFTP status {} ({})", status, sftpStatusName(status));
    } else {
      if (code != 0) text += fmt::format(" (libssh2 error {})", code);
      broken = true;
    }
    return Error::msg(withoutSecrets(std::move(text), secrets));
  }

  bool serverSaid(unsigned long status) const {
    int code = libssh2_session_last_errno(session);
    return code == LIBSSH2_ERROR_SFTP_PROTOCOL && libssh2_sftp_last_error(sftp) == status;
  }

  Error connect(const SFTPupload& srv, SftpSession::Stage* failedAt) {
    if (Error e = initLibrary(); !e.ok()) return e;
    const std::string host = stripBrackets(srv.IPServer);
    TcpConnection tcp;
    if (Error e = connectTcp(host, srv.Port, kConnectLimit, &tcp); !e.ok()) return e;
    fd = tcp.fd;
    session = libssh2_session_init();
    if (session == nullptr) return Error::msg("cannot create an SSH session");
    libssh2_session_set_blocking(session, 1);
    libssh2_session_set_timeout(session, kSessionTimeoutMs);
    if (libssh2_session_handshake(session, static_cast<libssh2_socket_t>(fd)) != 0) return lastError();
    *failedAt = SftpSession::Stage::kLogin;
    // No secret and no signature goes to a server whose key we have not
    // recognised.
    if (Error e = checkHostKey(session, host, tcp.port, srv.KnownHosts); !e.ok()) return e;
    return login(srv);
  }

  Error login(const SFTPupload& srv) {
    std::string password, passphrase;
    if (Error e = secretOf("password", srv.Password, "password_file", srv.PasswordFile, &password); !e.ok()) return e;
    if (Error e = secretOf("key_passphrase", srv.KeyPassphrase, "key_passphrase_file", srv.KeyPassphraseFile,
                           &passphrase);
        !e.ok()) {
      return e;
    }
    secrets = {password, passphrase};
    const std::string& user = srv.Login;
    const char* offered = libssh2_userauth_list(session, user.data(), static_cast<unsigned>(user.size()));
    if (offered == nullptr) {
      if (libssh2_userauth_authenticated(session) != 0) return Error();  // the "none" method was enough
      return lastError();
    }
    const std::string methods = offered;
    const bool offersKeys = methods.find("publickey") != std::string::npos;
    const bool usePassword = !password.empty() || !srv.PasswordFile.empty() || (!srv.Agent && srv.KeyFile.empty());
    std::vector<std::string> failures;
    if (srv.Agent) {
      Error e = offersKeys ? loginByAgent(user) : Error::msg("not offered by the server (it offers " + methods + ")");
      if (e.ok()) return e;
      if (broken) return e;
      failures.push_back("agent: " + e.text());
    }
    if (!srv.KeyFile.empty()) {
      Error e = offersKeys ? loginByKey(user, srv.KeyFile, passphrase)
                           : Error::msg("not offered by the server (it offers " + methods + ")");
      if (e.ok()) return e;
      if (broken) return e;
      failures.push_back("key " + srv.KeyFile + ": " + e.text());
    }
    if (usePassword) {
      Error e = methods.find("password") != std::string::npos
                    ? loginByPassword(user, password)
                    : Error::msg("not offered by the server (it offers " + methods + ")");
      if (e.ok()) return e;
      if (broken) return e;
      failures.push_back("password: " + e.text());
    }
    std::string text = "Authentication failed";
    for (size_t i = 0; i < failures.size(); ++i) text += (i == 0 ? ": " : "; ") + failures[i];
    return Error::msg(withoutSecrets(std::move(text), secrets));
  }

  // True when the server turned the login down, as opposed to a broken
  // connection (which marks the session broken).
  bool refused(int rc) {
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) return true;
    lastError().ignore();
    return false;
  }

  Error loginByAgent(const std::string& user) {
    LIBSSH2_AGENT* agent = libssh2_agent_init(session);
    if (agent == nullptr) return Error::msg("cannot set up the agent client");
    struct Closer {
      LIBSSH2_AGENT* a;
      ~Closer() {
        libssh2_agent_disconnect(a);
        libssh2_agent_free(a);
      }
    } closer{agent};
    const char* sock = std::getenv("SSH_AUTH_SOCK");
    if (sock == nullptr || *sock == '\0') return Error::msg("SSH_AUTH_SOCK is not set");
    if (libssh2_agent_connect(agent) != 0) return Error::msg(fmt::format("cannot reach the agent at {}", sock));
    if (libssh2_agent_list_identities(agent) != 0) return Error::msg("the agent did not list its keys");
    libssh2_agent_publickey* identity = nullptr;
    libssh2_agent_publickey* prev = nullptr;
    int tried = 0;
    while (libssh2_agent_get_identity(agent, &identity, prev) == 0) {
      ++tried;
      const int rc = libssh2_agent_userauth(agent, user.c_str(), identity);
      if (rc == 0) return Error();
      if (!refused(rc)) return lastError();
      prev = identity;
    }
    if (tried == 0) return Error::msg("the agent holds no key");
    return Error::msg(fmt::format("none of the agent's {} keys was accepted", tried));
  }

  Error loginByKey(const std::string& user, const std::string& keyFile, const std::string& passphrase) {
    // Our own check first: libssh2 says only that it could not read the key.
    std::string none;
    if (Error err = readFile(keyFile, 0, &none, "open"); !err.ok()) return err;
    const int rc = libssh2_userauth_publickey_fromfile_ex(session, user.data(), static_cast<unsigned>(user.size()),
                                                          nullptr, keyFile.c_str(), passphrase.c_str());
    if (rc == 0) return Error();
    if (rc == LIBSSH2_ERROR_FILE) {
      return Error::msg(passphrase.empty() ? "the key could not be read (it needs a passphrase, or is of a kind this "
                                             "libssh2 does not read)"
                                           : "the key could not be read (wrong passphrase, or a kind this libssh2 "
                                             "does not read)");
    }
    if (refused(rc)) {
      // libssh2 1.10 signs with RSA only by SHA-1 ("ssh-rsa"), which OpenSSH
      // 8.8 and later refuse unless told otherwise.
      if (isRsaKey(keyFile)) {
        return Error::msg("the server did not accept the key (this libssh2 signs with RSA keys only by SHA-1, which "
                          "OpenSSH 8.8 and later refuse by default: use an ed25519 or ECDSA key)");
      }
      return Error::msg("the server did not accept the key");
    }
    return lastError();
  }

  Error loginByPassword(const std::string& user, const std::string& password) {
    const int rc = libssh2_userauth_password_ex(session, user.data(), static_cast<unsigned>(user.size()),
                                                password.data(), static_cast<unsigned>(password.size()), nullptr);
    if (rc == 0) return Error();
    if (refused(rc)) return Error::msg("the server did not accept the password");
    return lastError();
  }

  // Control channel I/O: whole buffers or an error (the session is then
  // broken: a half-read packet leaves the channel useless).
  Error writeAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = libssh2_channel_write(control, data.data() + done, data.size() - done);
      if (n < 0) return lastError();
      done += static_cast<size_t>(n);
    }
    return Error();
  }

  // What the control channel delivered and no packet has taken yet: one
  // read takes every answer that has arrived, where a read per field would
  // ask the socket again each time.
  std::unique_ptr<char[]> inbox;
  size_t inboxBegin = 0;
  size_t inboxEnd = 0;

  Error readExact(char* buf, size_t len) {
    constexpr size_t kInboxBytes = 64 * 1024;
    size_t done = 0;
    while (done < len) {
      if (inboxBegin == inboxEnd) {
        if (!inbox) inbox.reset(new char[kInboxBytes]);
        inboxBegin = inboxEnd = 0;
        ssize_t n = libssh2_channel_read(control, inbox.get(), kInboxBytes);
        if (n < 0) return lastError();
        if (n == 0) {
          broken = true;
          return Error::msg("the SFTP control channel was closed");
        }
        inboxEnd = static_cast<size_t>(n);
      }
      const size_t take = std::min(len - done, inboxEnd - inboxBegin);
      std::memcpy(buf + done, inbox.get() + inboxBegin, take);
      inboxBegin += take;
      done += take;
    }
    return Error();
  }

  Error readPacket(std::string* packet) {
    char head[4];
    if (Error e = readExact(head, 4); !e.ok()) return e;
    std::string lenBytes(head, 4);
    const std::uint32_t len = PacketReader(lenBytes).u32();
    if (len == 0 || len > kMaxControlPacket) {
      broken = true;
      return Error::msg(fmt::format("bad SFTP packet length {}", len));
    }
    packet->assign(len, '\0');
    return readExact(packet->data(), len);
  }

  // Opens the control channel and learns whether the server renames with
  // POSIX semantics. A server that refuses a second channel is renamed the
  // plain way.
  Error openControl() {
    control = libssh2_channel_open_session(session);
    if (control == nullptr) {
      int code = 0;
      lastErrorText(session, &code);
      if (code != LIBSSH2_ERROR_CHANNEL_FAILURE) return lastError();
      rename = Rename::kPlain;
      return Error();
    }
    if (libssh2_channel_subsystem(control, "sftp") != 0) return lastError();
    // The init carries the protocol version where other requests carry an id.
    std::string init;
    appendRequest(&init, kFxpInit, 3, [](std::string*) {});
    if (Error e = writeAll(init); !e.ok()) return e;
    std::string packet;
    if (Error e = readPacket(&packet); !e.ok()) return e;
    PacketReader r(packet);
    if (r.byte() != kFxpVersion || r.bad()) {
      broken = true;
      return Error::msg("the SFTP control channel did not answer with its version");
    }
    r.u32();
    rename = Rename::kPlain;
    while (!r.atEnd() && !r.bad()) {
      const std::string name = r.text();
      const std::string data = r.text();
      if (!r.bad() && name == kPosixRename && data == "1") rename = Rename::kPosix;
    }
    log.debugw("SFTP: способ переименования", "posixRename", rename == Rename::kPosix ? "yes" : "no");
    return Error();
  }

  // posix-rename over the control channel. *unsupported is set when the
  // server turned the request down as such, so the plain way is to be used.
  Error posixRename(const std::string& from, const std::string& to, bool* unsupported) {
    const std::uint32_t id = nextId++;
    std::string req;
    appendRequest(&req, kFxpExtended, id, [&](std::string* o) {
      putString(o, kPosixRename);
      putString(o, from);
      putString(o, to);
    });
    if (Error e = writeAll(req); !e.ok()) return e;
    Answer a;
    if (Error e = readAnswer(&a); !e.ok()) return e;
    if (a.type != kFxpStatus || a.id != id) return unexpectedAnswer();
    if (a.status == kFxOk) return Error();
    *unsupported = a.status == kFxOpUnsupported || a.status == kFxPermissionDenied;
    return Error::msg(fmt::format("rename {} to {}: {}", from, to, statusText(a)));
  }

  // An answer on the control channel: a status or a handle.
  struct Answer {
    unsigned char type = 0;
    std::uint32_t id = 0;
    std::uint32_t status = kFxOk;
    std::string text;  // the status message, or the handle
  };

  Error readAnswer(Answer* a) {
    std::string packet;
    if (Error e = readPacket(&packet); !e.ok()) return e;
    PacketReader r(packet);
    a->type = r.byte();
    a->id = r.u32();
    if (a->type == kFxpStatus) a->status = r.u32();
    a->text = r.text();
    if (r.bad() || (a->type != kFxpStatus && a->type != kFxpHandle)) return unexpectedAnswer();
    return Error();
  }

  static std::string statusText(const Answer& a) {
    return fmt::format("{}: SFTP status {} ({})", a.text, a.status, sftpStatusName(a.status));
  }

  // Whether a file of `size` bytes goes the direct way; opens the control
  // channel on first use.
  Error directPutFits(std::int64_t size, bool* fits) {
    *fits = false;
    if (size > kDirectPutBytes) return Error();
    if (rename == Rename::kUnknown) {
      if (Error e = openControl(); !e.ok()) return e;
    }
    *fits = control != nullptr && rename == Rename::kPosix;
    return Error();
  }

  // Uploads a small file to `temp` over the control channel in two round
  // trips where libssh2 needs four with the rename: the open, every write
  // and the close leave in one send, and the rename follows once they are
  // all answered, so the close's answer stays the last word on the content.
  //
  // The writes in that first send name the handle the previous open on this
  // channel returned: OpenSSH hands out the lowest free handle, and ours was
  // closed, so it comes back. A handle only names files of this channel,
  // where nothing else is open, so a wrong guess is refused by the server,
  // never written to another file; the writes are then sent again on the
  // handle the open returned, and guessing stops for this channel.
  Error directPut(const SourceFile& src, const std::string& temp, PutReport* report, std::int64_t* copied,
                  Md5Digest* digest) {
    if (!pipeline) pipeline.reset(new char[2 * kPipelineBytes]);
    char* const data = pipeline.get();
    // The content first, so the open can carry it: up to one send's worth.
    // A failed read is told once the file is created, as a failed copy.
    size_t have = 0;
    bool eof = false;
    Error readErr = readSome(src, data, static_cast<size_t>(kDirectPutBytes), 0, digest, &have, &eof);
    if (!readErr.ok()) have = 0;

    std::string out;
    const std::uint32_t openId = nextId++;
    appendRequest(&out, kFxpOpen, openId, [&](std::string* o) {
      putString(o, temp);
      putU32(o, kFxfWriteCreateExclusive);
      // The mode OpenSSH applies when none is given: the server's umask decides.
      putU32(o, kAttrPermissions);
      putU32(o, 0666);
    });
    InFlight guessed;
    const bool guess = guessHandles && !lastHandle.empty() && eof && readErr.ok();
    if (guess) appendWrites(&out, lastHandle, data, have, 0, /*close=*/true, &guessed);
    if (Error e = writeAll(out); !e.ok()) return e;

    Answer opened;
    if (Error e = readAnswer(&opened); !e.ok()) return e;
    if (opened.id != openId) return unexpectedAnswer();
    const bool hit = guess && opened.type == kFxpHandle && opened.text == lastHandle;
    if (guess && !hit) {
      if (opened.type == kFxpHandle) guessHandles = false;
      // Refused, as every request on a handle that names nothing must be.
      Error firstErr;
      if (Error e = settle(&guessed, temp, copied, &firstErr); !e.ok()) return e;
      if (*copied != 0 || firstErr.ok()) return unexpectedAnswer();
    }
    if (opened.type != kFxpHandle) return Error::msg(statusText(opened));
    report->copyStarted = true;
    lastHandle = opened.text;
    Error firstErr;
    if (hit) {
      if (Error e = settle(&guessed, temp, copied, &firstErr); !e.ok()) return e;
      // A server that may take requests out of order could have refused the
      // writes for coming before the open: no more guesses there.
      if (!firstErr.ok()) guessHandles = false;
      return firstErr;
    }

    // The writes on the handle the open returned; a file that has grown
    // past one send since it was looked at goes on a send at a time.
    std::uint64_t offset = 0;
    for (;;) {
      out.clear();
      InFlight sent;
      appendWrites(&out, opened.text, data, have, offset, /*close=*/eof || !readErr.ok(), &sent);
      offset += have;
      if (Error e = writeAll(out); !e.ok()) return e;
      if (Error e = settle(&sent, temp, copied, &firstErr); !e.ok()) return e;
      if (eof || !readErr.ok()) break;
      readErr = readSome(src, data, static_cast<size_t>(kDirectPutBytes), static_cast<std::int64_t>(offset),
                         digest, &have, &eof);
      if (!readErr.ok()) have = 0;
    }
    if (!readErr.ok()) return readErr;
    return firstErr;
  }

  // Requests sent and not yet answered: each write's id and length, and
  // the close's id (0: none).
  struct InFlight {
    std::vector<std::pair<std::uint32_t, size_t>> writes;
    std::uint32_t closeId = 0;
  };

  // Reads from `offset` until `limit` bytes or the end of the file, through
  // `digest` when given.
  static Error readSome(const SourceFile& src, char* buf, size_t limit, std::int64_t offset, Md5Digest* digest,
                        size_t* got, bool* eof) {
    *got = 0;
    *eof = false;
    while (*got < limit) {
      std::size_t n = 0;
      if (Error e = src.readAt(buf + *got, limit - *got, offset + static_cast<std::int64_t>(*got), &n); !e.ok())
        return e;
      if (n == 0) {
        *eof = true;
        break;
      }
      if (digest != nullptr && !digest->update(buf + *got, n)) return Error::msg("md5: digest failed");
      *got += n;
    }
    return Error();
  }

  // Appends write requests for `len` bytes of `data` at `offset`, and the
  // close when asked.
  void appendWrites(std::string* out, const std::string& handle, const char* data, size_t len,
                    std::uint64_t offset, bool close, InFlight* sent) {
    for (size_t done = 0; done < len;) {
      const size_t n = std::min(kDirectWriteBytes, len - done);
      const std::uint32_t id = nextId++;
      appendRequest(out, kFxpWrite, id, [&](std::string* o) {
        putString(o, handle);
        putU64(o, offset + done);
        putString(o, std::string_view(data + done, n));
      });
      sent->writes.emplace_back(id, n);
      done += n;
    }
    if (close) {
      sent->closeId = nextId++;
      appendRequest(out, kFxpClose, sent->closeId, [&](std::string* o) { putString(o, handle); });
    }
  }

  // Reads the answers to everything in `sent`, in any order, taking each
  // off: acknowledged bytes go to *copied, the first refusal to *firstErr.
  Error settle(InFlight* sent, const std::string& temp, std::int64_t* copied, Error* firstErr) {
    while (!sent->writes.empty() || sent->closeId != 0) {
      Answer a;
      if (Error e = readAnswer(&a); !e.ok()) return e;
      if (a.type != kFxpStatus) return unexpectedAnswer();
      std::string what;
      if (a.id == sent->closeId) {
        sent->closeId = 0;
        what = "close ";
      } else {
        auto it = std::find_if(sent->writes.begin(), sent->writes.end(),
                               [&](const auto& w) { return w.first == a.id; });
        if (it == sent->writes.end()) return unexpectedAnswer();
        if (a.status == kFxOk) *copied += static_cast<std::int64_t>(it->second);
        sent->writes.erase(it);
        what = "write ";
      }
      if (a.status != kFxOk && firstErr->ok())
        *firstErr = Error::msg(what + temp + ": " + statusText(a));
    }
    return Error();
  }

  Error unexpectedAnswer() {
    broken = true;
    return Error::msg("unexpected answer on the SFTP control channel");
  }

  Error plainRename(const std::string& from, const std::string& to) {
    auto renameOnce = [&] {
      return libssh2_sftp_rename_ex(sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
                                    static_cast<unsigned>(to.size()),
                                    LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                        LIBSSH2_SFTP_RENAME_NATIVE);
    };
    if (renameOnce() == 0) return Error();
    Error first = lastError();
    if (broken) return first;
    // SFTP version 3 renames refuse an existing target: remove it first.
    // Until the rename the final name is absent, never partial.
    if (libssh2_sftp_unlink_ex(sftp, to.data(), static_cast<unsigned>(to.size())) != 0 &&
        !serverSaid(LIBSSH2_FX_NO_SUCH_FILE)) {
      Error e = lastError();
      return Error::msg(fmt::format("rename {} to {}: {}", from, to, e.text()));
    }
    if (renameOnce() == 0) return Error();
    return Error::msg(fmt::format("rename {} to {}: {}", from, to, lastError().text()));
  }

  Error renameOver(const std::string& from, const std::string& to) {
    if (rename == Rename::kUnknown) {
      if (Error e = openControl(); !e.ok()) return e;
    }
    if (rename == Rename::kPosix) {
      bool unsupported = false;
      Error e = posixRename(from, to, &unsupported);
      if (e.ok() || !unsupported) return e;
      log.debugw("SFTP: posix-rename отклонён сервером, переименуем обычным способом", "error", e.text());
      rename = Rename::kPlain;
    }
    return plainRename(from, to);
  }

  // Made on the first upload and kept with the session, so a stream of
  // small files does not allocate and zero 2 MiB each.
  std::unique_ptr<char[]> pipeline;

  // Reads `src` from offset 0 to its end into the remote file, and through
  // `digest` when given. Keeps between one and two pipeline buffers handed
  // to libssh2, so its requests stay in flight while the next part of the
  // file is read (and digested: on a second thread the digest only took CPU
  // the server's side needed).
  // Only the bytes from `from` up to `to` (the end of the file when
  // negative) are sent, to the remote file's offset `from`.
  Error copyContent(const SourceFile& src, LIBSSH2_SFTP_HANDLE* remote, std::int64_t from, std::int64_t to,
                    std::int64_t* copied, Md5Digest* digest) {
    if (!pipeline) pipeline.reset(new char[2 * kPipelineBytes]);
    const std::span<char> buf(pipeline.get(), 2 * kPipelineBytes);
    // Every earlier write is answered by now, so the position may move.
    libssh2_sftp_seek64(remote, static_cast<libssh2_uint64_t>(from));
    size_t begin = 0;  // first byte not yet acknowledged by the server
    size_t end = 0;    // end of the data read from the file
    std::int64_t offset = from;
    bool eof = false;
    for (;;) {
      if (!eof && end - begin < kPipelineBytes) {
        if (begin > 0) {
          std::memmove(buf.data(), buf.data() + begin, end - begin);
          end -= begin;
          begin = 0;
        }
        while (!eof && end < buf.size()) {
          std::size_t want = buf.size() - end;
          if (to >= 0) {
            want = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(want), to - offset));
          }
          std::size_t n = 0;
          if (want > 0) {
            if (Error err = src.readAt(buf.data() + end, want, offset, &n); !err.ok()) return err;
          }
          if (n == 0) eof = true;
          if (digest != nullptr && !digest->update(buf.data() + end, n))
            return Error::msg("md5: digest failed");
          end += n;
          offset += static_cast<std::int64_t>(n);
        }
      }
      if (begin == end) return Error();
      ssize_t n = libssh2_sftp_write(remote, buf.data() + begin, end - begin);
      if (n < 0) return lastError();
      begin += static_cast<size_t>(n);
      *copied += n;
    }
  }

  // Uploads `src` to `temp` through libssh2, which pipelines large writes.
  // *report is told once the temporary file exists. With `partners`, a
  // second session is sought on a thread of its own while this one sends,
  // and the two take the file's parts in turn: libssh2 encrypts on the
  // calling thread, which bounds one connection well below what the server
  // and the network take. The session found is handed out in *partner.
  Error libraryPut(const SourceFile& src, const std::string& temp, PutReport* report, std::int64_t* copied,
                   Md5Digest* digest, const SftpSession::Partners& partners,
                   std::unique_ptr<SftpSession>* partner) {
    LIBSSH2_SFTP_HANDLE* handle = openRemote(temp, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL);
    if (handle == nullptr) return lastError();
    report->copyStarted = true;
    Error err;
    if (!partners) {
      err = copyContent(src, handle, 0, -1, copied, digest);
    } else {
      SharedParts parts{src.size()};
      std::int64_t partnerCopied = 0;
      Error partnerErr;
      std::thread second([&] {
        *partner = partners();
        // Nothing left by the time it is had: the leading session sent all.
        if (*partner != nullptr && !parts.done()) {
          partnerErr = (*partner)->impl_->putParts(src, temp, &parts, &partnerCopied);
        }
      });
      err = copyParts(src, handle, &parts, copied);
      second.join();
      *copied += partnerCopied;
      if (err.ok()) err = std::move(partnerErr);
    }
    // The server's answer to the close is the last word on whether the
    // content was stored, so a failed close fails the copy.
    if (libssh2_sftp_close_handle(handle) != 0 && err.ok()) err = lastError();
    return err;
  }

  // The parts of a file two sessions send together, taken in turn.
  struct SharedParts {
    static constexpr std::int64_t kBytes = std::int64_t{8} << 20;
    const std::int64_t size;
    std::atomic<std::int64_t> next{0};
    // The next part's offset, or -1 once all are taken.
    std::int64_t take() {
      const std::int64_t at = next.fetch_add(kBytes);
      return at < size ? at : -1;
    }
    bool done() const { return next.load() >= size; }
    void abandon() { next.store(size); }
  };

  // Sends parts of `src` into the open `remote` until none is left.
  Error copyParts(const SourceFile& src, LIBSSH2_SFTP_HANDLE* remote, SharedParts* parts,
                  std::int64_t* copied) {
    for (std::int64_t at = parts->take(); at >= 0; at = parts->take()) {
      const std::int64_t end = std::min(at + SharedParts::kBytes, parts->size);
      if (Error err = copyContent(src, remote, at, end, copied, nullptr); !err.ok()) {
        parts->abandon();  // the upload failed: the other side need not send on
        return err;
      }
    }
    return Error();
  }

  LIBSSH2_SFTP_HANDLE* openRemote(const std::string& path, unsigned long flags) {
    return libssh2_sftp_open_ex(
        sftp, path.data(), static_cast<unsigned>(path.size()), flags,
        // libssh2 always sends a mode; 0666 is what OpenSSH applies when none
        // is given, so the server's umask decides as usual.
        LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR | LIBSSH2_SFTP_S_IRGRP | LIBSSH2_SFTP_S_IWGRP |
            LIBSSH2_SFTP_S_IROTH | LIBSSH2_SFTP_S_IWOTH,
        LIBSSH2_SFTP_OPENFILE);
  }

  // The partner's side of a shared upload: parts of `src` into `temp`,
  // which the leading session created. Until it has the file open it has
  // taken no part, so a failure to open it leaves all parts to the leader.
  Error putParts(const SourceFile& src, const std::string& temp, SharedParts* parts, std::int64_t* copied) {
    LIBSSH2_SFTP_HANDLE* handle = openRemote(temp, LIBSSH2_FXF_WRITE);
    if (handle == nullptr) {
      log.debugw("SFTP: вторая сессия не открыла временный файл", "file", temp, "error",
                 lastError().text());
      return Error();
    }
    serviceMetrics().sharedUploads.add();
    Error err = copyParts(src, handle, parts, copied);
    if (libssh2_sftp_close_handle(handle) != 0 && err.ok()) err = lastError();
    return err;
  }

  Error unlink(const std::string& path) {
    if (libssh2_sftp_unlink_ex(sftp, path.data(), static_cast<unsigned>(path.size())) == 0) return Error();
    return lastError();
  }
};

SftpSession::SftpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SftpSession::~SftpSession() = default;

bool SftpSession::broken() const { return impl_->broken; }

Error SftpSession::open(const SFTPupload& server, std::unique_ptr<SftpSession>* out, Stage* failedAt) {
  auto impl = std::make_unique<Impl>();
  *failedAt = Stage::kConnect;
  if (Error e = impl->connect(server, failedAt); !e.ok()) return e;
  *failedAt = Stage::kClient;
  impl->sftp = libssh2_sftp_init(impl->session);
  if (impl->sftp == nullptr) return impl->lastError();
  out->reset(new SftpSession(std::move(impl)));
  return Error();
}

Error SftpSession::remove(const std::string& path) { return impl_->unlink(path); }

Error SftpSession::put(const SourceFile& source, const std::string& dest, PutReport* report, std::string* md5Hex,
                       const Partners& partners, std::unique_ptr<SftpSession>* partner,
                       const std::function<Error()>& beforePublish) {
  Impl& s = *impl_;
  if (md5Hex != nullptr) md5Hex->clear();
  thread_local std::mt19937_64 gen{std::random_device{}()};
  const std::string temp = temporaryNameFor(dest, fmt::format("{:012x}", gen() & 0xFFFFFFFFFFFFull));
  bool direct = false;
  if (Error e = s.directPutFits(source.size(), &direct); !e.ok()) {
    report->failedAt = PutReport::Step::kCreate;
    return e;
  }
  std::int64_t copied = 0;
  std::optional<Md5Digest> digest;
  if (md5Hex != nullptr) digest.emplace();
  Md5Digest* d = digest ? &*digest : nullptr;
  Error err = direct ? s.directPut(source, temp, report, &copied, d)
                     : s.libraryPut(source, temp, report, &copied, d, partners, partner);
  if (!report->copyStarted) {
    report->failedAt = PutReport::Step::kCreate;
    // The request may have created the file before the connection broke.
    if (s.broken) report->leftBehind = temp;
    return Error::msg(fmt::format("open {}: {}", temp, err.text()));
  }
  if (err.ok() && beforePublish) err = beforePublish();
  if (err.ok()) err = s.renameOver(temp, dest);
  if (err.ok()) {
    report->copied = copied;
    if (digest) {
      serviceMetrics().fingerprintBytes.add(static_cast<std::uint64_t>(copied));
      *md5Hex = digest->finishHex();
    }
    return err;
  }
  report->failedAt = PutReport::Step::kCopy;
  if (s.broken) {
    report->leftBehind = temp;
  } else if (Error e = s.unlink(temp); !e.ok()) {
    if (s.broken) report->leftBehind = temp;
    log.debugw("SFTP: временный файл не удалён", "file", temp, "error", e.text());
  }
  return err;
}

}  // namespace dravel
