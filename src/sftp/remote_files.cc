#include "sftp/remote_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "logging/logger.h"
#include "platform/md5_digest.h"

namespace dravel {
namespace {

RemoteEntry entryOf(std::string name, const LIBSSH2_SFTP_ATTRIBUTES& a) {
  RemoteEntry e;
  e.name = std::move(name);
  if ((a.flags & LIBSSH2_SFTP_ATTR_SIZE) != 0) e.size = static_cast<std::int64_t>(a.filesize);
  if ((a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) != 0) e.mtime = static_cast<std::int64_t>(a.mtime);
  e.regular = (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) != 0 && LIBSSH2_SFTP_S_ISREG(a.permissions);
  return e;
}

// Closes a remote handle however the caller's work on it ends.
class HandleClose {
 public:
  explicit HandleClose(LIBSSH2_SFTP_HANDLE* h) : h_(h) {}
  ~HandleClose() { libssh2_sftp_close_handle(h_); }
  HandleClose(const HandleClose&) = delete;
  HandleClose& operator=(const HandleClose&) = delete;

 private:
  LIBSSH2_SFTP_HANDLE* h_;
};

}  // namespace

Error listRemote(SshConnection* c, const std::string& dir, std::vector<RemoteEntry>* out) {
  out->clear();
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(
      c->sftp, dir.data(), static_cast<unsigned>(dir.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
  if (h == nullptr) return Error::msg(fmt::format("opendir {}: {}", dir, c->lastError().text()));
  const HandleClose close(h);
  char name[1024];
  for (;;) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const int n = libssh2_sftp_readdir_ex(h, name, sizeof name, nullptr, 0, &attrs);
    if (n == 0) return Error();
    if (n < 0) return Error::msg(fmt::format("readdir {}: {}", dir, c->lastError().text()));
    std::string entry(name, static_cast<std::size_t>(n));
    if (entry == "." || entry == "..") continue;
    out->push_back(entryOf(std::move(entry), attrs));
  }
}

Error statRemote(SshConnection* c, const std::string& path, RemoteEntry* out) {
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_stat_ex(c->sftp, path.data(), static_cast<unsigned>(path.size()),
                           LIBSSH2_SFTP_LSTAT, &attrs) != 0) {
    return Error::msg(fmt::format("stat {}: {}", path, c->lastError().text()));
  }
  const std::size_t slash = path.rfind('/');
  *out = entryOf(slash == std::string::npos ? path : path.substr(slash + 1), attrs);
  return Error();
}

Error fetchRemote(SshConnection* c, ControlChannel* control, const std::string& path,
                  std::int64_t expected, std::span<char> buffer, const FetchSink& sink,
                  std::int64_t* bytes, bool* digestChecked) {
  *bytes = 0;
  *digestChecked = false;
  if (!control->opened()) {
    if (Error e = control->open(); !e.ok()) return e;
  }
  // Only where the server hashes files is the content fingerprinted on the
  // way: a server that cannot say its own digest gives nothing to compare.
  std::optional<Md5Digest> digest;
  if (control->hashesFiles()) digest.emplace();
  {
    LIBSSH2_SFTP_HANDLE* h =
        libssh2_sftp_open_ex(c->sftp, path.data(), static_cast<unsigned>(path.size()),
                             LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    if (h == nullptr) return Error::msg(fmt::format("open {}: {}", path, c->lastError().text()));
    const HandleClose close(h);
    while (*bytes < expected) {
      const std::size_t ask =
          static_cast<std::size_t>(std::min<std::int64_t>(expected - *bytes, buffer.size()));
      const ssize_t n = libssh2_sftp_read(h, buffer.data(), ask);
      if (n == 0) break;
      if (n < 0) return Error::msg(fmt::format("read {}: {}", path, c->lastError().text()));
      if (digest && !digest->update(buffer.data(), static_cast<std::size_t>(n))) digest.reset();
      if (Error e = sink(buffer.data(), static_cast<std::size_t>(n)); !e.ok()) return e;
      *bytes += n;
    }
  }
  if (!digest) return Error();
  std::string remote;
  bool refused = false;
  if (Error e = control->remoteMd5(path, &remote, &refused); !e.ok()) {
    if (!refused) return e;
    log.debugw("SFTP: сервер не посчитал MD5", "file", path, "error", e.text());
    control->forgoRemoteMd5();
    return Error();
  }
  const std::string local = digest->finishHex();
  if (local != remote) {
    return Error::msg(
        fmt::format("{}: the bytes read differ from the server's digest (md5 {}, server {})", path,
                    local, remote));
  }
  *digestChecked = true;
  return Error();
}

Error fetchRemoteRange(SshConnection* c, const std::string& path, std::int64_t offset,
                       std::int64_t length, std::span<char> buffer, const RangeSink& sink,
                       std::int64_t* bytes) {
  *bytes = 0;
  LIBSSH2_SFTP_HANDLE* h =
      libssh2_sftp_open_ex(c->sftp, path.data(), static_cast<unsigned>(path.size()),
                           LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
  if (h == nullptr) return Error::msg(fmt::format("open {}: {}", path, c->lastError().text()));
  const HandleClose close(h);
  libssh2_sftp_seek64(h, static_cast<libssh2_uint64_t>(offset));
  while (*bytes < length) {
    const std::size_t ask =
        static_cast<std::size_t>(std::min<std::int64_t>(length - *bytes, buffer.size()));
    const ssize_t n = libssh2_sftp_read(h, buffer.data(), ask);
    if (n == 0) break;
    if (n < 0) return Error::msg(fmt::format("read {}: {}", path, c->lastError().text()));
    if (Error e = sink(offset + *bytes, buffer.data(), static_cast<std::size_t>(n)); !e.ok()) {
      return e;
    }
    *bytes += n;
  }
  return Error();
}

Error serverHashesFiles(ControlChannel* control, bool* hashes) {
  *hashes = false;
  if (!control->opened()) {
    if (Error e = control->open(); !e.ok()) return e;
  }
  *hashes = control->hashesFiles();
  return Error();
}

}  // namespace dravel
