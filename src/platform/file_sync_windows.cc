/*
 * Writes and flushes through the Windows calls, and answers the directory-wide requests with
 * success and no work, so callers need no case of their own.
 */
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_sync.h"
#include "platform/win32.h"

namespace dravel {

Error syncDescriptor(int fd, const std::string& name) {
  if (::_commit(fd) != 0) return Error::fromErrno("sync " + name, errno);
  return Error();
}

void startWriteback(int, std::int64_t, std::int64_t) {}

Error writeAt(int fd, std::int64_t offset, std::string_view data, const std::string& name) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  while (!data.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    // The offset travels in two halves: 5 GiB becomes OffsetHigh 1 and Offset 0x40000000.
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so a larger write goes in pieces of at most 1 GiB.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), ask, &written, &at)) {
      return win32::fromLastError("write " + name);
    }
    data.remove_prefix(written);
    offset += written;
  }
  return Error();
}

bool fileSystemSyncAvailable() { return false; }

Error syncFileSystemOf(const std::string&, bool* done) {
  *done = false;
  return Error();
}

Error syncDirectoryEntries(const std::string&) { return Error(); }

}  // namespace dravel
