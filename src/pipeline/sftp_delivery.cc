#include "pipeline/sftp_delivery.h"

#include "logging/logger.h"
#include "pipeline/verify.h"
#include "sftp/upload.h"

namespace dravel {
namespace {

std::string serverOf(const SFTPupload& s) {
  return "sftp://" + s.Login + "@" + s.IPServer + ":" + s.Port;
}

class SftpDelivery final : public Delivery {
 public:
  DeliveryResult deliver(const DeliveryJob& job) override {
    // An upload may take long: what waits is written first.
    if (job.hold != nullptr) job.hold->release();
    const processingItem& item = *job.item;
    const SFTPupload& server = job.rule->SFTP;
    const std::string remotePath = server.Folder + item.srcFile;
    log.debugw("Загружаем на SFTP сервер", "dst", remotePath, "src", item.fullSrcFilePath);
    // A failed upload reports itself and leaves the file owed by this rule.
    // Its fingerprint, still owed, is then taken by a read of its own.
    DeliveryResult r;
    const UploadResult up = uploadSFTP(server, *job.source->file, item.fullSrcFilePath, remotePath,
                                       job.source->hashed ? nullptr : &r.fingerprint);
    if (up.outcome == UploadOutcome::kDeferred) {
      // The server is unreachable until its retry time: the file waits.
      r.kind = DeliveryResult::Kind::kDeferred;
      r.retryAt = up.retryAt;
      r.fingerprint.clear();
      return r;
    }
    if (!up.delivered()) {
      r.fingerprint.clear();
      return r;
    }
    if (job.rule->Verify) {
      std::string expected;
      Error err = uploadExpectation(*job.source, r.fingerprint, item.fullSrcFilePath, &expected);
      if (err.ok()) err = verifyUploadSFTP(server, remotePath, expected);
      if (!err.ok()) {
        errorln("Ошибка копирования файла", remotePath, err);
        r.fingerprint.clear();
        return r;
      }
    }
    log.infow("Файл загружен на сервер SFTP", "dst", server.Folder, "src", item.fullSrcFilePath);
    r.kind = DeliveryResult::Kind::kDelivered;
    r.target = serverOf(server) + remotePath;
    // The transfer journal names where the file went, as it does for copies.
    fileLog.infow("Файл загружен на сервер SFTP", "dst", r.target, "src", item.fullSrcFilePath);
    return r;
  }
};

}  // namespace

std::unique_ptr<Delivery> newSftpDelivery() { return std::make_unique<SftpDelivery>(); }

}  // namespace dravel
