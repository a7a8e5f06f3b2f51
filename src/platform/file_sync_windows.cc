#include <io.h>

#include <cerrno>

#include "platform/file_sync.h"

namespace dravel {

Error syncDescriptor(int fd, const std::string& name) {
  if (::_commit(fd) != 0) return Error::fromErrno("sync " + name, errno);
  return Error();
}

Error syncDirectoryEntries(const std::string&) { return Error(); }

}  // namespace dravel
