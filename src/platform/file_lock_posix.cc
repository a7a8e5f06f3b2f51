#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/file_lock.h"

namespace dravel {
namespace {

// A lock of the open file description (fcntl's OFD lock), not of the
// process: another descriptor of the file closed in this process (a scan
// hashing the working directory's files) leaves it held, and the
// descriptor is closed at a command's exec, so a command that outlives the
// service leaves the ledger free.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }

 private:
  const int fd_;
};

// What the holder wrote; the kernel does not name the holder of an OFD lock.
std::int64_t holderOf(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  std::int64_t pid = -1;
  if (n > 0) {
    const auto [end, ec] = std::from_chars(buf, buf + n, pid);
    if (ec != std::errc() || pid <= 0) pid = -1;
  }
  return pid;
}

}  // namespace

Error lockFile(const std::string& path, std::unique_ptr<FileLock>* out, std::int64_t* holder) {
  out->reset();
  *holder = 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;  // the whole file
  while (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EACCES || err == EAGAIN) {
      *holder = holderOf(fd);
      ::close(fd);
      return Error();
    }
    ::close(fd);
    return Error::fromErrno("lock " + path, err);
  }
  // Only for the one that finds the lock taken: a full disk does not keep
  // the service from starting. Written before the rest is cut, so a reader
  // never finds the file empty.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(pid.size()));
  }
  *out = std::make_unique<PosixFileLock>(fd);
  return Error();
}

}  // namespace dravel
