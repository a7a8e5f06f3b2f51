#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_sync.h"

namespace dravel {

Error syncDescriptor(int fd, const std::string& name) {
  if (::fsync(fd) != 0) return Error::fromErrno("sync " + name, errno);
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
