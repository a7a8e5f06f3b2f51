#include "process/md5_alongside.h"

#include <memory>
#include <utility>

#include "metrics/service_metrics.h"
#include "platform/md5_digest.h"

namespace dravel {
namespace {

// Large enough that the digest, not the calls, sets the pace.
constexpr std::size_t kChunk = 1 << 20;

}  // namespace

Md5Alongside::Md5Alongside(std::shared_ptr<const SourceFile> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)), thread_([this] { run(); }) {}

Md5Alongside::~Md5Alongside() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

Error Md5Alongside::take(std::string* hex) {
  if (thread_.joinable()) thread_.join();
  *hex = std::move(hex_);
  return std::move(err_);
}

void Md5Alongside::run() {
  file_->adviseSequential();
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
  Md5Digest digest;
  std::int64_t total = 0;
  for (;;) {
    // A copy that failed no longer needs the digest.
    if (stop_.load(std::memory_order_relaxed)) return;
    std::size_t n = 0;
    if (Error err = file_->readAt(buffer.get(), kChunk, total, &n); !err.ok()) {
      err_ = err.withPath(path_);
      return;
    }
    if (n == 0) break;
    if (!digest.update(buffer.get(), n)) break;  // shows as an empty digest below
    total += static_cast<std::int64_t>(n);
    if (n < kChunk && total >= file_->size()) break;
  }
  serviceMetrics().fingerprintBytes.add(static_cast<std::uint64_t>(total));
  hex_ = digest.finishHex();
  if (hex_.empty()) err_ = Error::msg("md5 " + path_ + ": digest unavailable");
}

}  // namespace dravel
