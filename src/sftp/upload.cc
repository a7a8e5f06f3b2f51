#include "sftp/upload.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"
#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "platform/descriptor.h"
#include "platform/file_copy.h"
#include "platform/local_time.h"
#include "platform/md5_digest.h"
#include "platform/messages.h"
#include "platform/process_stats.h"
#include "sftp/session.h"
#include "sftp/session_pool.h"

namespace dravel {

namespace {

constexpr int kDefaultMaxConnections = 2;
// From this size on, on a machine with cores to spare, an upload shares the
// file's parts with a second session, when one is free at once, and takes
// its fingerprint on a thread of its own: libssh2 encrypts on the sending
// thread, and MD5 costs about as much again. The second connection's
// handshake costs what a few MiB take to send. On two cores the extra
// threads only take the CPU the server's side needs.
constexpr std::int64_t kSharedUploadBytes = std::int64_t{32} << 20;
constexpr unsigned kSharedUploadCores = 4;
constexpr std::size_t kDigestBuffer = std::size_t{1} << 20;

// The fingerprint of a large upload, taken by a read of its own while the
// content is sent.
class ParallelDigest {
 public:
  explicit ParallelDigest(const SourceFile& source)
      : thread_([this, &source] {
          std::unique_ptr<unsigned char[]> buffer(new unsigned char[kDigestBuffer]);
          Md5Digest digest;
          err_ = digestWhole(source, &digest, std::span(buffer.get(), kDigestBuffer), &read_);
          if (err_.ok()) hex_ = digest.finishHex();
          if (err_.ok() && hex_.empty()) err_ = Error::msg("md5: digest unavailable");
        }) {}
  ~ParallelDigest() { wait().ignore(); }
  ParallelDigest(const ParallelDigest&) = delete;
  ParallelDigest& operator=(const ParallelDigest&) = delete;

  // Waits for the digest; its error, if it failed.
  Error wait() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  // After wait(): the bytes read and the digest.
  std::int64_t bytesRead() const { return read_; }
  const std::string& hex() const { return hex_; }

 private:
  Error err_;
  std::int64_t read_ = 0;
  std::string hex_;
  std::thread thread_;  // last: starts once the fields above exist
};

bool coresToSpare() { return usableCores() >= kSharedUploadCores; }

// The count line goes out in one write so lines of parallel uploads never mix.
void printCount(std::int64_t count) {
  const std::string line = fmt::format("{} bytes copied\n", count);
  writeAll(1, line, "/dev/stdout").ignore();
}

std::string localTimeText(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  LocalTime local;
  toLocalTime(secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.fields);
  return buf;
}

// The error of a failed dial with the news of when the server is tried next.
Error withRetry(const Error& err, SftpSession::Stage stage, WallTime retryAt) {
  // Rounded up, so 1.2 s left reads as "2s" and the message never promises too early a dial. The
  // clamp below covers a retry time that has already passed.
  const auto in = std::chrono::ceil<std::chrono::seconds>(retryAt - nowMoment().wall);
  return Error::msg(fmt::format("{} ({}next attempt at {}, in {}s)", err.text(),
                                stage == SftpSession::Stage::kConnect ? "server unreachable; " : "",
                                localTimeText(retryAt), std::max<std::int64_t>(in.count(), 0)));
}

}  // namespace

UploadResult uploadSFTP(const SFTPupload& server, const SourceFile& source,
                        const std::string& fileSource, const std::string& fileDest,
                        std::string* md5Hex) {
  if (md5Hex != nullptr) md5Hex->clear();
  log.debugw("Работа с SFTP", "user", server.Login, "remote", server.IPServer, "port", server.Port,
             "fileSource", fileSource, "fileDest", fileDest);
  const std::string address = server.IPServer + ":" + server.Port;
  const int limit = server.MaxConnections >= 1
                        ? static_cast<int>(std::min<ConfigInt>(server.MaxConnections, 1 << 16))
                        : kDefaultMaxConnections;
  SessionPool& pool = SessionPools::instance().poolFor(server);

  const bool shared = limit > 1 && source.size() >= kSharedUploadBytes && coresToSpare();
  std::optional<ParallelDigest> digest;
  // The parts, and the digest, are read at different moments: a file written
  // meanwhile would leave a copy, or a fingerprint, that matches no state of
  // it, so such a copy is never published.
  const auto checkShared = [&]() -> Error {
    if (digest) {
      if (Error err = digest->wait(); !err.ok()) return err.withPath(fileSource);
    }
    return unchangedSince(source, fileSource);
  };

  // The digest begins while the session is had (a handshake, when none is
  // idle), unless the server is waiting out its retry time: a file that
  // waits for it is not read.
  if (shared && md5Hex != nullptr && !sftpServerRetryTime(server)) digest.emplace(source);

  UploadResult result;
  bool copyStarted = false;
  Error lostSession;  // the failure of a first attempt whose session broke
  for (int attempt = 0; attempt < 2; ++attempt) {
    Lease lease = pool.acquire(server, limit, attempt > 0);
    if (lease.deferred) {
      if (attempt == 0) {
        log.debugw("SFTP: сервер недоступен, файл ждёт", "server", address, "retryAt",
                   localTimeText(*lease.retryAt), "fileSource", fileSource);
        result.outcome = UploadOutcome::kDeferred;
        result.retryAt = *lease.retryAt;
        return result;
      }
      // The first attempt reached the server; its failure is the one to tell.
      errorln("Ошибка копирования файла", fileDest, lostSession);
      break;
    }
    if (lease.session == nullptr) {
      result.retryAt = *lease.retryAt;
      errorln(lease.failedAt == SftpSession::Stage::kClient ? "Ошибка создания клиента"
                                                            : message("Ошибка подключения"),
              address, withRetry(lease.error, lease.failedAt, *lease.retryAt));
      break;
    }

    if (shared && md5Hex != nullptr && !digest) digest.emplace(source);
    std::unique_ptr<SftpSession> partner;
    PutReport report;
    Error err = lease.session->put(
        source, fileDest, &report, shared ? nullptr : md5Hex,
        shared ? SftpSession::Partners([&] { return pool.tryAcquire(server, limit); })
               : SftpSession::Partners(),
        &partner, shared ? std::function<Error()>(checkShared) : std::function<Error()>());
    copyStarted = copyStarted || report.copyStarted;
    const bool lost = lease.session->broken() || (partner != nullptr && partner->broken());
    pool.release(std::move(lease.session), report.leftBehind);
    if (partner != nullptr) pool.release(std::move(partner), "");
    if (err.ok()) {
      if (digest && md5Hex != nullptr) {
        serviceMetrics().fingerprintBytes.add(static_cast<std::uint64_t>(digest->bytesRead()));
        *md5Hex = digest->hex();
      }
      printCount(report.copied);
      result.outcome = UploadOutcome::kDelivered;
      return result;
    }
    if (lost && attempt == 0) {
      log.debugw("SFTP: сессия потеряна, повторяем на новой", "server", address, "fileDest",
                 fileDest, "error", err.text());
      lostSession = std::move(err);
      continue;
    }
    if (report.failedAt == PutReport::Step::kCreate) {
      errorln("Ошибка создания файла удаленного", fileDest, err);
    } else {
      errorln("Ошибка копирования файла", fileDest, err);
    }
    break;
  }
  if (copyStarted) printCount(0);
  return result;
}

bool uploadedSFTP(const SFTPupload& server, const std::string& fileSource,
                  const std::string& fileDest) {
  SourceFile source;
  if (Error err = SourceFile::open(fileSource, &source); !err.ok()) {
    errorln("Ошибка открытия файла исходного", fileSource, err);
    return false;
  }
  return uploadSFTP(server, source, fileSource, fileDest).delivered();
}

std::optional<WallTime> sftpServerRetryTime(const SFTPupload& server) {
  return SessionPools::instance().backoff().retryTime(SessionPools::keyOf(server), backoffNow());
}

void closeSftpSessions() { SessionPools::instance().closeAll(); }

}  // namespace dravel
