#include "sftp/writes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "logging/logger.h"
#include "metrics/service_metrics.h"

namespace dravel {

namespace {

#ifdef DRAVEL_TEST_HOOKS
std::atomic<bool> leaderWaitsForPartner{false};

void awaitPartnerForTest(const SharedParts& parts) {
  if (!leaderWaitsForPartner.load()) return;
  for (int i = 0; i < 60'000 && !parts.partnerReady.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
#else
void awaitPartnerForTest(const SharedParts&) {}
#endif

LIBSSH2_SFTP_HANDLE* openRemote(SshConnection* c, const std::string& path, unsigned long flags) {
  return libssh2_sftp_open_ex(c->sftp, path.data(), static_cast<unsigned>(path.size()), flags,
                              // libssh2 always sends a mode; 0666 is what OpenSSH applies when none
                              // is given, so the server's umask decides as usual.
                              LIBSSH2_SFTP_S_IRUSR | LIBSSH2_SFTP_S_IWUSR | LIBSSH2_SFTP_S_IRGRP |
                                  LIBSSH2_SFTP_S_IWGRP | LIBSSH2_SFTP_S_IROTH |
                                  LIBSSH2_SFTP_S_IWOTH,
                              LIBSSH2_SFTP_OPENFILE);
}

// Reads `src` into the remote file, and through `digest` when given. Keeps
// between one and two pipeline buffers handed to libssh2, so its requests
// stay in flight while the next part of the file is read (and digested: on
// a second thread the digest only took CPU the server's side needed).
// Only the bytes from `from` up to `to` (the end of the file when negative)
// are sent, to the remote file's offset `from`.
Error copyContent(SshConnection* c, const SourceFile& src, LIBSSH2_SFTP_HANDLE* remote,
                  std::span<char> buf, std::int64_t from, std::int64_t to, std::int64_t* copied,
                  Md5Digest* digest) {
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
        if (digest != nullptr && !digest->update(buf.data() + end, n)) {
          return Error::msg("md5: digest failed");
        }
        end += n;
        offset += static_cast<std::int64_t>(n);
      }
    }
    if (begin == end) return Error();
    ssize_t n = libssh2_sftp_write(remote, buf.data() + begin, end - begin);
    if (n < 0) return c->lastError();
    begin += static_cast<size_t>(n);
    *copied += n;
  }
}

// Sends parts of `src` into the open `remote` until none is left.
Error copyParts(SshConnection* c, const SourceFile& src, LIBSSH2_SFTP_HANDLE* remote,
                std::span<char> buf, SharedParts* parts, std::int64_t* copied) {
  for (std::int64_t at = parts->take(); at >= 0; at = parts->take()) {
    const std::int64_t end = std::min(at + SharedParts::kBytes, parts->size);
    if (Error err = copyContent(c, src, remote, buf, at, end, copied, nullptr); !err.ok()) {
      parts->abandon();
      return err;
    }
  }
  return Error();
}

}  // namespace

// libssh2 encrypts on the calling thread, which bounds one connection well
// below what the server and the network take: hence the partner.
Error libraryPut(SshConnection* c, const SourceFile& src, const std::string& temp,
                 std::span<char> buffer, bool* created, std::int64_t* copied, Md5Digest* digest,
                 const PartnerWrites& partner) {
  LIBSSH2_SFTP_HANDLE* handle =
      openRemote(c, temp, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL);
  if (handle == nullptr) return c->lastError();
  *created = true;
  Error err;
  if (!partner) {
    err = copyContent(c, src, handle, buffer, 0, -1, copied, digest);
  } else {
    SharedParts parts{src.size()};
    std::int64_t partnerCopied = 0;
    Error partnerErr;
    std::thread second([&] {
      partnerErr = partner(&parts, &partnerCopied);
      parts.partnerReady.store(true);
    });
    awaitPartnerForTest(parts);
    err = copyParts(c, src, handle, buffer, &parts, copied);
    second.join();
    *copied += partnerCopied;
    if (err.ok()) err = std::move(partnerErr);
  }
  // The server's answer to the close is the last word on whether the
  // content was stored, so a failed close fails the copy.
  if (libssh2_sftp_close_handle(handle) != 0 && err.ok()) err = c->lastError();
  return err;
}

Error putParts(SshConnection* c, const SourceFile& src, const std::string& temp,
               std::span<char> buffer, SharedParts* parts, std::int64_t* copied) {
  LIBSSH2_SFTP_HANDLE* handle = openRemote(c, temp, LIBSSH2_FXF_WRITE);
  if (handle == nullptr) {
    log.debugw("SFTP: вторая сессия не открыла временный файл", "file", temp, "error",
               c->lastError().text());
    parts->partnerReady.store(true);
    return Error();
  }
  serviceMetrics().sharedUploads.add();
  parts->partnerReady.store(true);
  Error err = copyParts(c, src, handle, buffer, parts, copied);
  if (libssh2_sftp_close_handle(handle) != 0 && err.ok()) err = c->lastError();
  return err;
}

#ifdef DRAVEL_TEST_HOOKS
void setLeaderWaitsForPartnerForTest(bool on) { leaderWaitsForPartner.store(on); }
#endif

}  // namespace dravel
