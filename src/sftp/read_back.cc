#include "sftp/read_back.h"

#include <fmt/format.h>

#include <algorithm>

#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "platform/md5_digest.h"
#include "sftp/session_pool.h"
#include "sftp/upload.h"

#ifdef DRAVEL_TEST_HOOKS
#include <cstdlib>
#include <mutex>
#include <set>
#endif

namespace dravel {
namespace {

constexpr int kDefaultMaxConnections = 2;

#ifdef DRAVEL_TEST_HOOKS
// Test seam: the published remote copy of the file named by
// DRAVEL_TEST_CORRUPT_AFTER_PUBLISH gains a byte on the server just before it
// is read back, the first time only, so the retry finds nothing amiss.
void corruptForTest(SshConnection* c, const std::string& path) {
  static const char* const name = std::getenv("DRAVEL_TEST_CORRUPT_AFTER_PUBLISH");
  if (name == nullptr) return;
  const std::size_t slash = path.rfind('/');
  if (path.substr(slash == std::string::npos ? 0 : slash + 1) != name) return;
  static std::mutex mu;
  static std::set<std::string> done;
  {
    const std::lock_guard<std::mutex> lock(mu);
    if (!done.insert(path).second) return;
  }
  LIBSSH2_SFTP_HANDLE* h =
      libssh2_sftp_open_ex(c->sftp, path.data(), static_cast<unsigned>(path.size()),
                           LIBSSH2_FXF_WRITE | LIBSSH2_FXF_APPEND, 0, LIBSSH2_SFTP_OPENFILE);
  if (h == nullptr) return;
  LIBSSH2_SFTP_ATTRIBUTES attrs{};
  if (libssh2_sftp_fstat_ex(h, &attrs, 0) == 0) libssh2_sftp_seek64(h, attrs.filesize);
  libssh2_sftp_write(h, "!", 1);
  libssh2_sftp_close_handle(h);
}
#else
void corruptForTest(SshConnection*, const std::string&) {}
#endif

Error readWhole(SshConnection* c, const std::string& path, std::span<char> buffer,
                std::string* md5Hex, std::int64_t* bytes) {
  LIBSSH2_SFTP_HANDLE* h =
      libssh2_sftp_open_ex(c->sftp, path.data(), static_cast<unsigned>(path.size()),
                           LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
  if (h == nullptr) return Error::msg(fmt::format("open {}: {}", path, c->lastError().text()));
  Md5Digest digest;
  Error err;
  for (;;) {
    const ssize_t n = libssh2_sftp_read(h, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      err = Error::msg(fmt::format("read {}: {}", path, c->lastError().text()));
      break;
    }
    if (!digest.update(buffer.data(), static_cast<std::size_t>(n))) {
      err = Error::msg("md5: digest unavailable");
      break;
    }
    *bytes += n;
  }
  if (libssh2_sftp_close_handle(h) != 0 && err.ok() && c->broken) err = c->lastError();
  if (!err.ok()) return err;
  *md5Hex = digest.finishHex();
  if (md5Hex->empty()) return Error::msg("md5: digest unavailable");
  return Error();
}

}  // namespace

Error readBackMd5(SshConnection* c, ControlChannel* control, const std::string& path,
                  std::span<char> buffer, std::string* md5Hex, std::int64_t* bytes) {
  md5Hex->clear();
  *bytes = 0;
  corruptForTest(c, path);
  if (!control->opened()) {
    if (Error e = control->open(); !e.ok()) return e;
  }
  if (control->hashesFiles()) {
    bool refused = false;
    Error e = control->remoteMd5(path, md5Hex, &refused);
    if (e.ok() || !refused) return e;
    log.debugw("SFTP: сервер не посчитал MD5, читаем файл", "file", path, "error", e.text());
    control->forgoRemoteMd5();
  }
  return readWhole(c, path, buffer, md5Hex, bytes);
}

Error verifyUploadSFTP(const SFTPupload& server, const std::string& fileDest,
                       const std::string& md5Hex) {
  const int limit = server.MaxConnections >= 1
                        ? static_cast<int>(std::min<ConfigInt>(server.MaxConnections, 1 << 16))
                        : kDefaultMaxConnections;
  SessionPool& pool = SessionPools::instance().poolFor(server);
  // The upload's session has just come back idle: the read goes over it.
  Lease lease = pool.acquire(server, limit, /*fresh=*/false);
  if (lease.session == nullptr) {
    noteVerify(VerifyResult::kError);
    return Error::msg(fmt::format("verify {}: no session to read the copy back: {}", fileDest,
                                  lease.deferred ? "server unreachable" : lease.error.text()));
  }
  std::string got;
  std::int64_t bytes = 0;
  std::string fault;
  if (Error err = lease.session->readBack(fileDest, &got, &bytes); !err.ok()) {
    noteVerify(VerifyResult::kError);
    fault = "cannot read the copy back: " + err.text();
  } else if (got != md5Hex) {
    noteVerify(VerifyResult::kMismatch);
    fault =
        fmt::format("the copy read back differs from the source (md5 {}, source {})", got, md5Hex);
  } else {
    noteVerify(VerifyResult::kOk);
    log.debugw("Копия проверена", "dst", fileDest, "md5", got);
    pool.release(std::move(lease.session), "");
    return Error();
  }
  // A copy that is not known good does not stay under the final name.
  std::string removed = "the copy is removed";
  if (lease.session->broken()) {
    removed = "the copy could not be removed: the connection broke";
  } else if (Error e = lease.session->remove(fileDest); !e.ok()) {
    removed = "the copy could not be removed: " + e.text();
  }
  pool.release(std::move(lease.session), "");
  return Error::msg(fmt::format("verify {}: {}; {}", fileDest, fault, removed));
}

}  // namespace dravel
