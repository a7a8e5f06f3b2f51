/*
 * Opens files through the Win32 API, which can set sharing modes and access rights, and wraps the
 * handle in a C runtime descriptor that writeAll() and closeDescriptor() then use. readFile()
 * needs no descriptor: it works on the handle and closes it itself. A static object switches
 * standard output and error to binary during static initialization.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/descriptor.h"
#include "platform/win32.h"

namespace dravel {
namespace {

// Standard output and error carry bytes as on Linux: no "\n" turned into
// "\r\n" behind the service's back.
struct BinaryStandardStreams {
  BinaryStandardStreams() {
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
  }
} binaryStandardStreams;

}  // namespace

Error openForWriting(const std::string& path, const WriteOpen& how, int* fd) {
  *fd = -1;
  // Windows takes one disposition where POSIX combines flags. The exclusive case comes first, as a
  // newly made file is empty and truncation adds nothing. Without `create`, `exclusive` has no
  // effect.
  DWORD disposition = OPEN_EXISTING;
  if (how.create && how.exclusive) {
    disposition = CREATE_NEW;
  } else if (how.create && how.truncate) {
    disposition = CREATE_ALWAYS;
  } else if (how.create) {
    disposition = OPEN_ALWAYS;
  } else if (how.truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  // Appending asks for the right to append only, which the system then does
  // at the end of the file for every write, as O_APPEND does.
  const DWORD access = how.append && !how.truncate ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  // Of the mode only the write bits count: 0444 & 0222 is 0 and gives a read-only file, while 0644
  // leaves 0200 and gives a normal one.
  const DWORD attributes = (how.mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  DWORD flags = attributes;
  // Opens a link itself instead of its target, so that the check below can see it and refuse.
  if (how.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Others may read, rename and delete the file while it is open.
  const HANDLE h = ::CreateFileW(win32::widePath(path).c_str(), access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::fromLastError("open " + path);
  // The open handle is asked, not the path, so a rename in between cannot change the answer. ELOOP
  // is what Linux reports for O_NOFOLLOW.
  if (how.noFollow) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ::CloseHandle(h);
      return Error::fromErrno("open " + path, ELOOP);
    }
  }
  if (how.append && !how.truncate) {
    LARGE_INTEGER zero{};
    ::SetFilePointerEx(h, zero, nullptr, FILE_END);
  }
  const int crtFlags = _O_WRONLY | _O_BINARY | (how.append ? _O_APPEND : 0);
  *fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
  // Until the wrapping succeeds the handle must be closed here. Afterwards the descriptor owns it,
  // and _close() closes both.
  if (*fd < 0) {
    ::CloseHandle(h);
    return Error::fromErrno("open " + path, EMFILE);
  }
  return Error();
}

Error readFile(const std::string& path, std::size_t limit, std::string* out,
               std::string_view opening) {
  out->clear();
  const HANDLE h = ::CreateFileW(win32::widePath(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Windows refuses to open a directory as a file with "access denied";
    // say what Linux says.
    const DWORD code = ::GetLastError();
    // Called only once the error code is saved, because this call may replace the thread's last
    // error.
    const DWORD attributes = ::GetFileAttributesW(win32::widePath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      return Error::fromErrno(opening, EISDIR);
    return win32::fromCode(opening, code);
  }
  char buf[16384];
  Error err;
  while (out->size() < limit) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - out->size()));
    DWORD n = 0;
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
      err = win32::fromLastError("read " + path);
      break;
    }
    if (n == 0) break;
    out->append(buf, n);
  }
  ::CloseHandle(h);
  return err;
}

Error writeAll(int fd, std::string_view data, std::string_view name, std::size_t* done) {
  std::size_t total = 0;
  Error err;
  while (total < data.size()) {
    // _write() takes an unsigned count but returns an int, so a chunk stops at 2^30 bytes, which
    // fits both. Data of 2.5 GiB goes out as 1, 1 and 0.5 GiB when each write is complete.
    const unsigned chunk =
        static_cast<unsigned>(std::min<std::size_t>(data.size() - total, 1u << 30));
    const int n = ::_write(fd, data.data() + total, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::fromErrno("write " + std::string(name), errno);
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  if (done != nullptr) *done = total;
  return err;
}

void closeDescriptor(int fd) { ::_close(fd); }

bool isTerminal(int fd) { return ::_isatty(fd) != 0; }

int standardErrorDescriptor() { return 2; }

Error keepModeAndOwner(int, const std::string&, unsigned, const FileInfo&) { return Error(); }

}  // namespace dravel
