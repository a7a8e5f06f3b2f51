/*
 * Implements descriptors directly on system calls. Files are opened with O_CLOEXEC in the open
 * call itself, so a child started by another thread at that moment cannot inherit the descriptor.
 * Reads and writes loop, because one call may move fewer bytes than asked for or be interrupted by
 * a signal.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/descriptor.h"

namespace dravel {

Error openForWriting(const std::string& path, const WriteOpen& how, int* fd) {
  int flags = O_WRONLY | O_CLOEXEC;
  if (how.append) flags |= O_APPEND;
  if (how.create) flags |= O_CREAT;
  if (how.truncate) flags |= O_TRUNC;
  if (how.exclusive) flags |= O_EXCL;
  if (how.noFollow) flags |= O_NOFOLLOW;
  *fd = ::open(path.c_str(), flags, static_cast<mode_t>(how.mode));
  if (*fd < 0) return Error::fromErrno("open " + path, errno);
  return Error();
}

Error readFile(const std::string& path, std::size_t limit, std::string* out,
               std::string_view opening) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(opening, errno);
  char buf[16384];
  Error err;
  while (out->size() < limit) {
    // Keeps *out within the limit: with a limit of 20000, a full first read takes 16384 bytes and
    // the next asks for 3616.
    const std::size_t want = std::min(sizeof buf, limit - out->size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // An interrupted read has moved nothing, so repeating it neither loses nor doubles bytes.
      if (errno == EINTR) continue;
      err = Error::fromErrno("read " + path, errno);
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

Error writeAll(int fd, std::string_view data, std::string_view name, std::size_t* done) {
  std::size_t total = 0;
  Error err;
  while (total < data.size()) {
    const ssize_t n = ::write(fd, data.data() + total, data.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::fromErrno("write " + std::string(name), errno);
      break;
    }
    // After a short write the next call starts at the first byte not yet written.
    total += static_cast<std::size_t>(n);
  }
  if (done != nullptr) *done = total;
  return err;
}

void closeDescriptor(int fd) { ::close(fd); }

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

int standardErrorDescriptor() { return STDERR_FILENO; }

Error keepModeAndOwner(int fd, const std::string& path, unsigned mode, const FileInfo& like) {
  // The file-creation mask must not narrow the modes the operator chose.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return Error::fromErrno("chmod " + path, errno);
  struct stat now {};
  // The owner is touched only when the uid or gid differs, since giving a file to another user
  // needs privileges the process may lack.
  if (::fstat(fd, &now) == 0 && (now.st_uid != like.uid || now.st_gid != like.gid) &&
      ::fchown(fd, like.uid, like.gid) != 0) {
    return Error::fromErrno("chown " + path, errno);
  }
  return Error();
}

}  // namespace dravel
