#include "sftp/login.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/base64.h"
#include "platform/descriptor.h"
#include "platform/user_environment.h"
#include "sftp/secrets.h"

namespace dravel {

namespace {

constexpr int kDefaultSshPort = 22;

struct KeyType {
  int knownHostType;  // 0: not one known_hosts can hold
  const char* name;
};

KeyType keyTypeOf(int hostKeyType) {
  switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return {LIBSSH2_KNOWNHOST_KEY_SSHRSA, "ssh-rsa"};
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return {LIBSSH2_KNOWNHOST_KEY_SSHDSS, "ssh-dss"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return {LIBSSH2_KNOWNHOST_KEY_ECDSA_256, "ecdsa-sha2-nistp256"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return {LIBSSH2_KNOWNHOST_KEY_ECDSA_384, "ecdsa-sha2-nistp384"};
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return {LIBSSH2_KNOWNHOST_KEY_ECDSA_521, "ecdsa-sha2-nistp521"};
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return {LIBSSH2_KNOWNHOST_KEY_ED25519, "ssh-ed25519"};
    default:
      return {0, "unknown"};
  }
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

// One login attempt after another over one connection.
class Login {
 public:
  explicit Login(SshConnection* c) : c_(c) {}

  Error byAgent(const std::string& user) {
    LIBSSH2_AGENT* agent = libssh2_agent_init(c_->session);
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
    if (libssh2_agent_connect(agent) != 0) {
      return Error::msg(fmt::format("cannot reach the agent at {}", sock));
    }
    if (libssh2_agent_list_identities(agent) != 0)
      return Error::msg("the agent did not list its keys");
    libssh2_agent_publickey* identity = nullptr;
    libssh2_agent_publickey* prev = nullptr;
    int tried = 0;
    while (libssh2_agent_get_identity(agent, &identity, prev) == 0) {
      ++tried;
      const int rc = libssh2_agent_userauth(agent, user.c_str(), identity);
      if (rc == 0) return Error();
      if (!refused(rc)) return c_->lastError();
      prev = identity;
    }
    if (tried == 0) return Error::msg("the agent holds no key");
    return Error::msg(fmt::format("none of the agent's {} keys was accepted", tried));
  }

  Error byKey(const std::string& user, const std::string& keyFile, const std::string& passphrase) {
    // Our own check first: libssh2 says only that it could not read the key.
    std::string none;
    if (Error err = readFile(keyFile, 0, &none, "open"); !err.ok()) return err;
    const int rc = libssh2_userauth_publickey_fromfile_ex(
        c_->session, user.data(), static_cast<unsigned>(user.size()), nullptr, keyFile.c_str(),
        passphrase.c_str());
    if (rc == 0) return Error();
    if (rc == LIBSSH2_ERROR_FILE) {
      return Error::msg(passphrase.empty()
                            ? "the key could not be read (it needs a passphrase, or is of a kind "
                              "this libssh2 does not read)"
                            : "the key could not be read (wrong passphrase, or a kind this libssh2 "
                              "does not read)");
    }
    if (refused(rc)) {
      // libssh2 1.10 signs with RSA only by SHA-1 ("ssh-rsa"), which OpenSSH
      // 8.8 and later refuse unless told otherwise.
      if (isRsaKey(keyFile)) {
        return Error::msg(
            "the server did not accept the key (this libssh2 signs with RSA keys only by SHA-1, "
            "which OpenSSH 8.8 and later refuse by default: use an ed25519 or ECDSA key)");
      }
      return Error::msg("the server did not accept the key");
    }
    return c_->lastError();
  }

  Error byPassword(const std::string& user, const std::string& password) {
    const int rc = libssh2_userauth_password_ex(c_->session, user.data(),
                                                static_cast<unsigned>(user.size()), password.data(),
                                                static_cast<unsigned>(password.size()), nullptr);
    if (rc == 0) return Error();
    if (refused(rc)) return Error::msg("the server did not accept the password");
    return c_->lastError();
  }

 private:
  // True when the server turned the login down, as opposed to a broken
  // connection (which marks the connection broken).
  bool refused(int rc) {
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) {
      return true;
    }
    c_->lastError().ignore();
    return false;
  }

  SshConnection* c_;
};

}  // namespace

Error checkHostKey(SshConnection* c, const std::string& host, int port,
                   const std::string& knownHosts) {
  const std::string path = knownHosts.empty() ? homeDirectory() + "/.ssh/known_hosts" : knownHosts;
  size_t keyLen = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(c->session, &keyLen, &type);
  if (key == nullptr) return Error::msg("the server presented no host key");
  const KeyType keyType = keyTypeOf(type);
  if (keyType.knownHostType == 0) {
    return Error::msg("the server's host key is of an unsupported type");
  }

  std::ifstream in(path);
  if (!in) return Error::fromErrno(fmt::format("read known hosts {}", path), errno);
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(c->session);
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
  int rc = libssh2_knownhost_checkp(
      hosts, name.c_str(), -1, key, keyLen,
      LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | keyType.knownHostType, nullptr);
  libssh2_knownhost_free(hosts);
  switch (rc) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH:
      return Error();
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH:
      return Error::msg(
          fmt::format("host key of {} differs from the one recorded in {}", name, path));
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND:
      return Error::msg(fmt::format("no {} key for {} in {}", keyType.name, name, path));
    default:
      return Error::msg(fmt::format("host key of {} could not be checked", name));
  }
}

Error logIn(SshConnection* c, const SFTPupload& srv) {
  std::string password, passphrase;
  if (Error e = secretOf("password", srv.Password, "password_file", srv.PasswordFile, &password);
      !e.ok()) {
    return e;
  }
  if (Error e = secretOf("key_passphrase", srv.KeyPassphrase, "key_passphrase_file",
                         srv.KeyPassphraseFile, &passphrase);
      !e.ok()) {
    return e;
  }
  c->secrets = {password, passphrase};
  const std::string& user = srv.Login;
  const char* offered =
      libssh2_userauth_list(c->session, user.data(), static_cast<unsigned>(user.size()));
  if (offered == nullptr) {
    // The "none" method was enough.
    if (libssh2_userauth_authenticated(c->session) != 0) return Error();
    return c->lastError();
  }
  const std::string methods = offered;
  const Error notOffered = Error::msg("not offered by the server (it offers " + methods + ")");
  const bool offersKeys = methods.find("publickey") != std::string::npos;
  const bool usePassword =
      !password.empty() || !srv.PasswordFile.empty() || (!srv.Agent && srv.KeyFile.empty());
  Login login(c);
  std::vector<std::string> failures;
  if (srv.Agent) {
    Error e = offersKeys ? login.byAgent(user) : notOffered;
    if (e.ok() || c->broken) return e;
    failures.push_back("agent: " + e.text());
  }
  if (!srv.KeyFile.empty()) {
    Error e = offersKeys ? login.byKey(user, srv.KeyFile, passphrase) : notOffered;
    if (e.ok() || c->broken) return e;
    failures.push_back("key " + srv.KeyFile + ": " + e.text());
  }
  if (usePassword) {
    Error e = methods.find("password") != std::string::npos ? login.byPassword(user, password)
                                                            : notOffered;
    if (e.ok() || c->broken) return e;
    failures.push_back("password: " + e.text());
  }
  std::string text = "Authentication failed";
  for (size_t i = 0; i < failures.size(); ++i) text += (i == 0 ? ": " : "; ") + failures[i];
  return Error::msg(withoutSecrets(std::move(text), c->secrets));
}

}  // namespace dravel
