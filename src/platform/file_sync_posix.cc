/*
 * Pushes written data and new directory entries to the disk with Linux calls, turning a failure
 * into an Error with the errno and the name given; startWriteback alone drops its result. The
 * directory functions open and close a descriptor of their own, while the others leave the
 * caller's open.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // sync_file_range, syncfs
#endif
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_sync.h"

namespace dravel {

Error syncDescriptor(int fd, const std::string& name) {
  if (::fsync(fd) != 0) return Error::fromErrno("sync " + name, errno);
  return Error();
}

void startWriteback(int fd, std::int64_t offset, std::int64_t length) {
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

Error writeAt(int fd, std::int64_t offset, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      // Interrupted before a byte was written, so the same call is simply repeated.
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + name, errno);
    }
    // pwrite may take less than asked: if 4 of 10 bytes go in at offset 100, the other 6 follow at
    // 104.
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return Error();
}

bool fileSystemSyncAvailable() { return true; }

Error syncFileSystemOf(const std::string& dir, bool* done) {
  *done = false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + dir, errno);
  const int rc = ::syncfs(fd);
  // Kept now because close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::fromErrno("sync " + dir, err);
  *done = true;
  return Error();
}

Error syncDirectoryEntries(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + dir, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::fromErrno("sync " + dir, err);
  return Error();
}

}  // namespace dravel
