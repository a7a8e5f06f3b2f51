#include <windows.h>

#include <charconv>
#include <string>

#include "platform/file_lock.h"
#include "platform/win32.h"

namespace dravel {
namespace {

// Windows locks are mandatory: the byte locked lies far past the process
// id at the start of the file, so another process can still read the id.
constexpr DWORD kLockedOffsetHigh = 1;  // at 4 GiB

class WindowsFileLock final : public FileLock {
 public:
  explicit WindowsFileLock(HANDLE h) : h_(h) {}
  ~WindowsFileLock() override { ::CloseHandle(h_); }  // the lock goes with the handle

 private:
  const HANDLE h_;
};

std::int64_t holderOf(HANDLE h) {
  char buf[32];
  DWORD n = 0;
  OVERLAPPED at{};
  std::int64_t pid = -1;
  if (::ReadFile(h, buf, sizeof buf, &n, &at) && n > 0) {
    const auto [end, ec] = std::from_chars(buf, buf + n, pid);
    if (ec != std::errc() || pid <= 0) pid = -1;
  }
  return pid;
}

}  // namespace

Error lockFile(const std::string& path, std::unique_ptr<FileLock>* out, std::int64_t* holder) {
  out->reset();
  *holder = 0;
  // Not inheritable (no security attributes): a command never holds it.
  const HANDLE h = ::CreateFileW(win32::widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::fromLastError("open " + path);
  OVERLAPPED range{};
  range.OffsetHigh = kLockedOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      *holder = holderOf(h);
      ::CloseHandle(h);
      return Error();
    }
    ::CloseHandle(h);
    return win32::fromCode("lock " + path, code);
  }
  // Only for the one that finds the lock taken: a full disk does not keep
  // the service from starting.
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  LARGE_INTEGER zero{};
  DWORD written = 0;
  if (::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && ::SetEndOfFile(h)) {
    ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  *out = std::make_unique<WindowsFileLock>(h);
  return Error();
}

}  // namespace dravel
