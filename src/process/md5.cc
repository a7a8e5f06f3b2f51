#include "process/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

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

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

std::int64_t toNs(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

Error hash_file_md5(const std::string& path, std::string* hex, FileIdentity* identity) {
  hex->clear();
  // Non-blocking, so a pipe put where a file was cannot hold the worker; the
  // flag means nothing for regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return Error::fromErrno("read " + path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::msg("read " + path + ": not a regular file");
  if (identity != nullptr) {
    *identity =
        FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     st.st_size, toNs(st.st_mtim), toNs(st.st_ctim)};
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_md5(), nullptr) != 1) {
    return Error::msg("md5 " + path + ": digest unavailable");
  }
  unsigned char* buffer = threadBuffer();
  for (;;) {
    const ssize_t n = ::read(fd, buffer, kBufferSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read " + path, errno);
    }
    if (EVP_DigestUpdate(digest.ctx, buffer, static_cast<std::size_t>(n)) != 1) {
      return Error::msg("md5 " + path + ": digest failed");
    }
  }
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
