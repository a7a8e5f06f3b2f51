#include "process/md5.h"

#include <memory>

#include "metrics/service_metrics.h"
#include "platform/md5_digest.h"

namespace dravel {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

// One read buffer per thread, made on first use and kept: the workers hash
// files all day and should not allocate a megabyte per file.
unsigned char* threadBuffer() {
  thread_local std::unique_ptr<unsigned char[]> buffer;
  if (!buffer) buffer.reset(new unsigned char[kBufferSize]);
  return buffer.get();
}

}  // namespace

Error hash_file_md5(const std::string& path, std::string* hex, FileIdentity* identity) {
  hex->clear();
  SourceFile file;
  if (Error err = SourceFile::open(path, &file); !err.ok()) return err;
  if (identity != nullptr) *identity = file.identity();
  return hash_source_md5(file, path, hex);
}

Error hash_source_md5(const SourceFile& file, const std::string& path, std::string* hex,
                      std::string* content) {
  hex->clear();
  if (content != nullptr) content->clear();
  // Read-ahead advice only pays for files longer than one buffer.
  if (file.size() > static_cast<std::int64_t>(kBufferSize)) file.adviseSequential();

  Md5Digest digest;
  std::int64_t total = 0;
  std::size_t firstRead = 0;
  unsigned char* buffer = threadBuffer();
  if (Error err = digestWhole(file, &digest, std::span(buffer, kBufferSize), &total, &firstRead);
      !err.ok())
    return err.withPath(path);
  serviceMetrics().fingerprintBytes.add(static_cast<std::uint64_t>(total));
  std::string text = digest.finishHex();
  if (text.empty()) return Error::msg("md5 " + path + ": digest unavailable");
  *hex = std::move(text);
  if (content != nullptr && firstRead == static_cast<std::size_t>(total) &&
      firstRead <= kKeptContentBytes)
    content->assign(reinterpret_cast<const char*>(buffer), firstRead);
  return Error();
}

}  // namespace dravel
