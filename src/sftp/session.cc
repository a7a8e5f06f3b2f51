/*
 * Runs one SSH connection from dialling to publishing an uploaded file. open connects, checks the
 * host key, logs in and starts the SFTP client, and hands out a session only when every step
 * succeeded. put writes to a temporary name, by a direct send or through the library, and then
 * renames it over the destination. The other methods pass the connection, the control channel and
 * one shared buffer to helpers, so transfers on a session must not overlap.
 */
#include "sftp/session.h"

#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>

#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "platform/md5_digest.h"
#include "sftp/connection.h"
#include "sftp/control_channel.h"
#include "sftp/login.h"
#include "sftp/read_back.h"
#include "sftp/rename.h"
#include "sftp/writes.h"

namespace dravel {

namespace {

// Room left in a 255-byte directory entry for ".", ".<random>.part".
constexpr size_t kMaxTempBaseBytes = 200;

std::string stripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // "[::1]" becomes "::1", the bare form of an IPv6 address.
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

std::string temporaryNameFor(const std::string& dest, const std::string& random) {
  // "out/a.txt" with the random part "0123" gives "out/.a.txt.0123.part". Keeping the folder lets
  // the final rename stay within one directory.
  const size_t slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : dest.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  // With put's 12 random digits the longest name is 1 + 200 + 1 + 12 + 5 = 219 bytes. If a
  // three-byte character starts at byte 199, base[200] is a continuation byte, so the cut moves
  // back to 199 and the whole character goes.
  if (base.size() > kMaxTempBaseBytes) {
    size_t cut = kMaxTempBaseBytes;
    // Never end inside a UTF-8 sequence: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  return dir + "." + base + "." + random + ".part";
}

// Declared in this order so the control channel closes before the
// connection under it.
struct SftpSession::Impl {
  SshConnection conn;
  ControlChannel control{&conn};
  // Made on the first upload and kept with the session, so a stream of
  // small files does not allocate and zero 2 MiB each.
  std::unique_ptr<char[]> buffer;

  std::span<char> writeBuffer() {
    // Plain new[] leaves the bytes unset, where make_unique would zero them. The buffer must be
    // filled before it is read.
    if (!buffer) buffer.reset(new char[kWriteBufferBytes]);
    return {buffer.get(), kWriteBufferBytes};
  }
};

SftpSession::SftpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
SftpSession::~SftpSession() = default;

bool SftpSession::broken() const { return impl_->conn.broken; }

Error SftpSession::open(const SFTPupload& server, std::unique_ptr<SftpSession>* out,
                        Stage* failedAt) {
  // *failedAt is set before each stage begins, so an early return leaves the stage that failed.
  // After success it stays at kClient.
  auto impl = std::make_unique<Impl>();
  SshConnection& c = impl->conn;
  *failedAt = Stage::kConnect;
  const std::string host = stripBrackets(server.IPServer);
  int port = 0;
  if (Error e = c.connect(host, server.Port, &port); !e.ok()) return e;
  *failedAt = Stage::kLogin;
  // Comes before logIn, so a host key that is refused ends the attempt before any login is tried.
  if (Error e = checkHostKey(&c, host, port, server.KnownHosts); !e.ok()) return e;
  if (Error e = logIn(&c, server); !e.ok()) return e;
  *failedAt = Stage::kClient;
  if (Error e = c.startSftp(); !e.ok()) return e;
  // The constructor is private, so make_unique cannot call it.
  out->reset(new SftpSession(std::move(impl)));
  return Error();
}

Error SftpSession::remove(const std::string& path) {
  SshConnection& c = impl_->conn;
  if (libssh2_sftp_unlink_ex(c.sftp, path.data(), static_cast<unsigned>(path.size())) == 0) {
    return Error();
  }
  return c.lastError();
}

Error SftpSession::readBack(const std::string& path, std::string* md5Hex, std::int64_t* bytes) {
  return readBackMd5(&impl_->conn, &impl_->control, path, impl_->writeBuffer(), md5Hex, bytes);
}

Error SftpSession::list(const std::string& dir, std::vector<RemoteEntry>* out) {
  return listRemote(&impl_->conn, dir, out);
}

Error SftpSession::stat(const std::string& path, RemoteEntry* out) {
  return statRemote(&impl_->conn, path, out);
}

Error SftpSession::fetch(const std::string& path, std::int64_t expected, const FetchSink& sink,
                         std::int64_t* bytes, bool* digestChecked) {
  return fetchRemote(&impl_->conn, &impl_->control, path, expected, impl_->writeBuffer(), sink,
                     bytes, digestChecked);
}

Error SftpSession::fetchRange(const std::string& path, std::int64_t offset, std::int64_t length,
                              const RangeSink& sink, std::int64_t* bytes) {
  return fetchRemoteRange(&impl_->conn, path, offset, length, impl_->writeBuffer(), sink, bytes);
}

Error SftpSession::hashesFiles(bool* hashes) { return serverHashesFiles(&impl_->control, hashes); }

Error SftpSession::rename(const std::string& from, const std::string& to) {
  return renameOver(&impl_->conn, &impl_->control, from, to);
}

Error SftpSession::put(const SourceFile& source, const std::string& dest, PutReport* report,
                       std::string* md5Hex, const Partners& partners,
                       std::unique_ptr<SftpSession>* partner,
                       const std::function<Error()>& beforePublish) {
  Impl& s = *impl_;
  // Cleared first, so every failure below leaves it empty.
  if (md5Hex != nullptr) md5Hex->clear();
  // One generator per thread, so sessions working at once need no lock for it. The mask keeps 48
  // bits, which fill exactly 12 hex digits.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  const std::string temp =
      temporaryNameFor(dest, fmt::format("{:012x}", gen() & 0xFFFFFFFFFFFFull));
  bool direct = false;
  if (Error e = s.control.directPutFits(source.size(), &direct); !e.ok()) {
    report->failedAt = PutReport::Step::kCreate;
    return e;
  }
  std::int64_t copied = 0;
  std::optional<Md5Digest> digest;
  if (md5Hex != nullptr) digest.emplace();
  Md5Digest* d = digest ? &*digest : nullptr;
  Error err;
  if (direct) {
    err = s.control.directPut(source, temp, s.writeBuffer(), &report->copyStarted, &copied, d);
  } else {
    PartnerWrites partnerWrites;
    // With `partners` given, `partner` must not be null: the lambda below writes through it. A
    // session that arrives too late to help is still handed out there, so the caller has to give
    // it back. The lambda also captures locals by reference and dies with this block, so
    // libraryPut must be done with it when it returns.
    if (partners) {
      // Sought on the second thread while this session sends; nothing is
      // left to it when the leader has sent all by the time it is had.
      partnerWrites = [&](SharedParts* parts, std::int64_t* partnerCopied) {
        *partner = partners();
        if (*partner == nullptr || parts->done()) return Error();
        // The partner writes through its own connection and buffer, as this session's are in use
        // on the other thread.
        Impl& p = *(*partner)->impl_;
        return putParts(&p.conn, source, temp, p.writeBuffer(), parts, partnerCopied);
      };
    }
    err = libraryPut(&s.conn, source, temp, s.writeBuffer(), &report->copyStarted, &copied, d,
                     partnerWrites);
  }
  if (!report->copyStarted) {
    report->failedAt = PutReport::Step::kCreate;
    // The request may have created the file before the connection broke.
    if (s.conn.broken) report->leftBehind = temp;
    return Error::msg(fmt::format("open {}: {}", temp, err.text()));
  }
  // The content is complete but still under its temporary name, so an error here leaves `dest` as
  // it was.
  if (err.ok() && beforePublish) err = beforePublish();
  if (err.ok()) err = renameOver(&s.conn, &s.control, temp, dest);
  if (err.ok()) {
    report->copied = copied;
    // The digest is handed out only after the rename, so a hash in *md5Hex means the file is
    // published.
    if (digest) {
      serviceMetrics().fingerprintBytes.add(static_cast<std::uint64_t>(copied));
      *md5Hex = digest->finishHex();
    }
    return err;
  }
  // kCopy also stands for a failed beforePublish or rename: whatever went wrong once the temporary
  // file existed.
  report->failedAt = PutReport::Step::kCopy;
  if (s.conn.broken) {
    report->leftBehind = temp;
  } else if (Error e = remove(temp); !e.ok()) {
    // The removal itself can break the connection, and then the file is reported for a later
    // session to remove. The caller gets the error that failed the put, not the one from this
    // cleanup.
    if (s.conn.broken) report->leftBehind = temp;
    log.debugw("SFTP: временный файл не удалён", "file", temp, "error", e.text());
  }
  return err;
}

}  // namespace dravel
