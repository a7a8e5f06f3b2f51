#include "process/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "metrics/service_metrics.h"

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

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Error hash_file_md5(const std::string& path, std::string* hex, FileIdentity* identity) {
  hex->clear();
  SourceFile file;
  if (Error err = SourceFile::open(path, &file); !err.ok()) return err;
  if (identity != nullptr) *identity = file.identity();
  return hash_source_md5(file, path, hex);
}

Error hash_source_md5(const SourceFile& file, const std::string& path, std::string* hex) {
  hex->clear();
  // Read-ahead advice only pays for files longer than one buffer.
  if (file.size() > static_cast<std::int64_t>(kBufferSize)) {
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_md5(), nullptr) != 1) {
    return Error::msg("md5 " + path + ": digest unavailable");
  }
  unsigned char* buffer = threadBuffer();
  off_t total = 0;
  for (;;) {
    const ssize_t n = ::pread(file.fd(), buffer, kBufferSize, total);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read " + path, errno);
    }
    if (EVP_DigestUpdate(digest.ctx, buffer, static_cast<std::size_t>(n)) != 1) {
      return Error::msg("md5 " + path + ": digest failed");
    }
    total += n;
    // A short read of a regular file past its known size is its end; asking
    // again for the zero-byte answer would cost one more system call per file.
    if (static_cast<std::size_t>(n) < kBufferSize && total >= file.size()) break;
  }
  serviceMetrics().fingerprintBytes.add(static_cast<std::uint64_t>(total));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(digest.ctx, md, &len) != 1)
    return Error::msg("md5 " + path + ": digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * len, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    text[2 * i] = kHex[md[i] >> 4];
    text[2 * i + 1] = kHex[md[i] & 0xf];
  }
  *hex = std::move(text);
  return Error();
}

}  // namespace dravel
