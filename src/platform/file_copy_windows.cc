// The Windows headers in the order they require, which sorting would undo.
// clang-format off
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
// clang-format on

#include "base/path_rules.h"
#include "platform/file_copy.h"
#include "platform/win32.h"

namespace dravel {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

char* threadBuffer() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kBufferSize]);
  return buffer.get();
}

Error destinationError(const std::string& context) {
  Error e = win32::fromLastError(context);
  e.markDestination();
  return e;
}

// MoveFileExW that, as rename() on Linux, also replaces a file whose own
// read-only mark Windows would let stand in the way: the mark is taken off
// for the replace and put back when the replace fails.
bool moveReplacing(const std::wstring& from, const std::wstring& to, DWORD flags) {
  if (::MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_REPLACE_EXISTING)) return true;
  const DWORD code = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  if (code != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_READONLY) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetLastError(code);
    return false;
  }
  if (!::SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    ::SetLastError(code);
    return false;
  }
  if (::MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_REPLACE_EXISTING)) return true;
  const DWORD again = ::GetLastError();
  ::SetFileAttributesW(to.c_str(), attributes);
  ::SetLastError(again);
  return false;
}

// The temporary copy: its handle while it is written, its removal on every
// way out that did not publish it.
struct TemporaryCopy {
  std::wstring path;
  HANDLE h = INVALID_HANDLE_VALUE;
  bool published = false;
  ~TemporaryCopy() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!published && !path.empty()) {
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      ::DeleteFileW(path.c_str());
    }
  }
};

Error writeAll(HANDLE h, const char* data, std::size_t n, const std::string& dst) {
  while (n > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::WriteFile(h, data, chunk, &written, nullptr)) return destinationError("write " + dst);
    data += written;
    n -= written;
  }
  return Error();
}

}  // namespace

Error copyToPath(const SourceFile& in, const std::string& src, const std::string& dst,
                 bool syncData, OnExisting existing, std::string_view content) {
  const std::string dstDir = dirPart(dst);
  TemporaryCopy tmp;
  // Windows has no unnamed files: the copy is made under a hidden name in
  // the destination directory, so the final move stays on one volume.
  for (int attempt = 0; attempt < 100 && tmp.h == INVALID_HANDLE_VALUE; ++attempt) {
    const std::wstring name = win32::widePath(temporaryNameIn(dstDir));
    tmp.h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (tmp.h != INVALID_HANDLE_VALUE) {
      tmp.path = name;
    } else if (::GetLastError() != ERROR_FILE_EXISTS) {
      return destinationError("open " + dst);
    }
  }
  if (tmp.h == INVALID_HANDLE_VALUE) return destinationError("open " + dst);

  // What was read for the fingerprint is written as it is.
  if (!content.empty() && static_cast<std::int64_t>(content.size()) == in.size()) {
    if (Error err = writeAll(tmp.h, content.data(), content.size(), dst); !err.ok()) return err;
  } else {
    char* buffer = threadBuffer();
    std::int64_t offset = 0;
    for (;;) {
      std::size_t n = 0;
      if (Error err = in.readAt(buffer, kBufferSize, offset, &n); !err.ok())
        return err.withPath(src);
      if (n == 0) break;
      if (Error err = writeAll(tmp.h, buffer, n, dst); !err.ok()) return err;
      offset += static_cast<std::int64_t>(n);
      if (n < kBufferSize && offset >= in.size()) break;
    }
  }
  if (syncData && !::FlushFileBuffers(tmp.h)) return destinationError("sync " + dst);
  // A producer still writing would leave a copy that matches no state of
  // the file: such a copy is never published.
  if (Error err = unchangedSince(in, src); !err.ok()) return err;
  const HANDLE h = tmp.h;
  tmp.h = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(h)) return destinationError("close " + dst);
  // The read-only mark is what Windows keeps of the permission bits.
  if ((in.mode() & 0222) == 0 && !::SetFileAttributesW(tmp.path.c_str(), FILE_ATTRIBUTE_READONLY)) {
    return destinationError("chmod " + dst);
  }
  const DWORD flags = syncData ? MOVEFILE_WRITE_THROUGH : 0;
  const std::wstring to = win32::widePath(dst);
  const bool moved = existing == OnExisting::kKeep
                         ? ::MoveFileExW(tmp.path.c_str(), to.c_str(), flags)
                         : moveReplacing(tmp.path, to, flags);
  if (!moved) return destinationError("open " + dst);
  tmp.published = true;
  return Error();
}

Error renamePath(const std::string& src, const std::string& dst, bool* crossDevice,
                 OnExisting existing) {
  *crossDevice = false;
  const std::wstring from = win32::widePath(src);
  const std::wstring to = win32::widePath(dst);
  const bool moved = existing == OnExisting::kKeep ? ::MoveFileExW(from.c_str(), to.c_str(), 0)
                                                   : moveReplacing(from, to, 0);
  if (moved) return Error();
  const DWORD code = ::GetLastError();
  *crossDevice = code == ERROR_NOT_SAME_DEVICE;
  return win32::fromCode("rename " + src + " " + dst, code);
}

Error renameNoReplace(const std::string& src, const std::string& dst) {
  if (::MoveFileExW(win32::widePath(src).c_str(), win32::widePath(dst).c_str(), 0)) return Error();
  return win32::fromLastError("rename " + src + " " + dst);
}

Error probeWritable(const std::string& src) {
  const HANDLE h = ::CreateFileW(win32::widePath(src).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::fromLastError("open " + src);
  if (!::CloseHandle(h)) return win32::fromLastError("close " + src);
  return Error();
}

#ifdef DRAVEL_TEST_HOOKS
// Every copy takes the named route here already.
void setNamedTemporaryForTest(bool) {}
#endif

}  // namespace dravel
