#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/path_rules.h"
#include "platform/file_copy.h"

namespace dravel {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

#ifdef DRAVEL_TEST_HOOKS
std::atomic<bool> namedTemporaryOnly{false};
bool onlyNamedTemporaries() { return namedTemporaryOnly.load(); }
#else
constexpr bool onlyNamedTemporaries() { return false; }
#endif

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the outcome; the destructor then does nothing.
  int close() {
    const int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

Error destinationError(const std::string& context, int err) {
  Error e = Error::fromErrno(context, err);
  e.markDestination();
  return e;
}

char* threadBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kBufferSize]);
  return buffer.get();
}

bool isWriteSideErrno(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS;
}

// Appends `size` bytes at `data` to `out`.
Error writeAll(int out, const char* data, std::size_t size, const std::string& dst) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(out, data + done, size - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return destinationError("write " + dst, errno);
    }
    done += static_cast<std::size_t>(w);
  }
  return Error();
}

// Copies from `*offset` of `in` to the end, appending to `out`.
Error copyByReadWrite(int in, off_t* offset, int out, const std::string& src,
                      const std::string& dst) {
  char* buffer = threadBuffer();
  for (;;) {
    const ssize_t n = ::pread(in, buffer, kBufferSize, *offset);
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read " + src, errno);
    }
    if (Error err = writeAll(out, buffer, static_cast<std::size_t>(n), dst); !err.ok()) return err;
    *offset += n;
  }
}

// Copies all of `in`, whose size was `knownSize` when it was opened, to
// `out`. Reads name their offsets, so `in` may be shared. The kernel copies
// (or shares extents) itself where it can; other file systems and old
// kernels take the read/write loop from where it stopped.
Error copyContent(int in, int out, const std::string& src, const std::string& dst,
                  off_t knownSize) {
  // A file system that shares extents makes a large copy in one call,
  // whatever its size; the others refuse at once.
  if (knownSize > static_cast<off_t>(kBufferSize)) {
    if (::ioctl(out, FICLONE, in) == 0) return Error();
    if (isWriteSideErrno(errno)) return destinationError("write " + dst, errno);
  }
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, &offset, out, nullptr, kChunk, 0);
    if (n > 0) {
      // Short of the request and past the known size: the end, without one
      // more call to hear so.
      if (static_cast<std::size_t>(n) < kChunk && offset >= knownSize) return Error();
      continue;
    }
    if (n == 0) {
      // Some pseudo file systems report an empty file here; the loop below
      // settles it at the cost of one read.
      if (offset > 0) return Error();
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF ||
        err == ETXTBSY || err == EPERM) {
      break;
    }
    if (isWriteSideErrno(err)) return destinationError("write " + dst, err);
    return Error::fromErrno("read " + src, err);
  }
  return copyByReadWrite(in, &offset, out, src, dst);
}

// Gives the unnamed file behind `fd` the name `path`; fails with EEXIST when
// the name is taken.
int linkUnnamed(int fd, const std::string& path) {
  // The direct form spares resolving a /proc path for every file but needs
  // CAP_DAC_READ_SEARCH; without it the kernel answers ENOENT, which a
  // missing directory gives too. Once the /proc form succeeds where the
  // direct one was refused, only the /proc form is tried.
  static std::atomic<bool> directRefused{false};
  const bool tryDirect = !directRefused.load(std::memory_order_relaxed);
  if (tryDirect) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    if (tryDirect) directRefused.store(true, std::memory_order_relaxed);
    return 0;
  }
  return -1;
}

// rename(2), or with OnExisting::kKeep one that fails with EEXIST where
// `dst` exists. File systems that cannot keep in one step (EINVAL) get a
// look first, as a rename that replaces could not tell.
int renameTo(const char* src, const char* dst, OnExisting existing) {
  if (existing == OnExisting::kReplace) return ::rename(src, dst);
  if (::renameat2(AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st;
  if (::lstat(dst, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(src, dst);
}

// Puts the finished unnamed file under `dst`, replacing what is there or
// keeping it.
Error publishUnnamed(int fd, const std::string& dst, const std::string& dstDir,
                     OnExisting existing) {
  if (linkUnnamed(fd, dst) == 0) return Error();
  if (errno != EEXIST || existing == OnExisting::kKeep)
    return destinationError("open " + dst, errno);
  // The name is taken: link under a hidden name and rename over it, which
  // replaces the old file in one step.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp = temporaryNameIn(dstDir);
    if (linkUnnamed(fd, tmp) != 0) {
      if (errno == EEXIST) continue;
      return destinationError("open " + dst, errno);
    }
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return destinationError("open " + dst, err);
    }
    return Error();
  }
  return destinationError("open " + dst, EEXIST);
}

// Makes a new name in `dir` durable.
Error syncDirectory(const std::string& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return destinationError("open " + dir, errno);
  if (::fsync(d.fd) != 0) return destinationError("sync " + dir, errno);
  return Error();
}

bool tmpfileUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

}  // namespace

Error copyToPath(const SourceFile& in, const std::string& src, const std::string& dst,
                 bool syncData, OnExisting existing, std::string_view content) {
  // Read-ahead advice only pays for files longer than one buffer.
  if (in.size() > static_cast<std::int64_t>(kBufferSize)) in.adviseSequential();

  const std::string dstDir = dirPart(dst);
  std::string tmpPath;  // set when the copy is made under a hidden name
  Fd out;
  if (!onlyNamedTemporaries())
    out.fd = ::open(dstDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (out.fd < 0) {
    const int err = onlyNamedTemporaries() ? EOPNOTSUPP : errno;
    if (!tmpfileUnsupported(err)) return destinationError("open " + dst, err);
    for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
      tmpPath = temporaryNameIn(dstDir);
      out.fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (out.fd < 0 && errno != EEXIST) return destinationError("open " + dst, errno);
    }
    if (out.fd < 0) return destinationError("open " + dst, EEXIST);
  }
  // From here on a named temporary copy goes away on every failure.
  struct Remover {
    const std::string* path;
    bool armed = true;
    ~Remover() {
      if (armed && !path->empty()) ::unlink(path->c_str());
    }
  } remover{&tmpPath};

  // What was read for the fingerprint is written as it is: one write where
  // the kernel's copy would read the file a second time.
  if (!content.empty() && static_cast<off_t>(content.size()) == in.size()) {
    if (Error err = writeAll(out.fd, content.data(), content.size(), dst); !err.ok()) return err;
  } else if (Error err = copyContent(in.fd(), out.fd, src, dst, in.size()); !err.ok()) {
    return err;
  }
  if (::fchmod(out.fd, in.mode()) != 0) return destinationError("chmod " + dst, errno);
  if (syncData && ::fdatasync(out.fd) != 0) return destinationError("sync " + dst, errno);
  // A producer still writing would leave a copy that matches no state of
  // the file: such a copy is never published.
  if (Error err = unchangedSince(in, src); !err.ok()) return err;

  if (tmpPath.empty()) {
    if (Error err = publishUnnamed(out.fd, dst, dstDir, existing); !err.ok()) return err;
    if (out.close() != 0) return destinationError("close " + dst, errno);
  } else {
    if (out.close() != 0) return destinationError("close " + dst, errno);
    if (renameTo(tmpPath.c_str(), dst.c_str(), existing) != 0)
      return destinationError("open " + dst, errno);
    remover.armed = false;
  }
  if (syncData) return syncDirectory(dstDir);
  return Error();
}

Error renamePath(const std::string& src, const std::string& dst, bool* crossDevice,
                 OnExisting existing) {
  *crossDevice = false;
  if (renameTo(src.c_str(), dst.c_str(), existing) == 0) return Error();
  *crossDevice = errno == EXDEV;
  return Error::fromErrno("rename " + src + " " + dst, errno);
}

Error renameNoReplace(const std::string& src, const std::string& dst) {
  if (renameTo(src.c_str(), dst.c_str(), OnExisting::kKeep) == 0) return Error();
  return Error::fromErrno("rename " + src + " " + dst, errno);
}

Error probeWritable(const std::string& src) {
  Fd probe{::open(src.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666)};
  if (probe.fd < 0) return Error::fromErrno("open " + src, errno);
  if (probe.close() != 0) return Error::fromErrno("close " + src, errno);
  return Error();
}

#ifdef DRAVEL_TEST_HOOKS
void setNamedTemporaryForTest(bool on) { namedTemporaryOnly.store(on); }
#endif

}  // namespace dravel
