/*
 * Converts text, paths, error codes and file times between Win32's forms and the portable ones.
 * The two text conversions carry the rest: paths go out through wide(), and system messages come
 * back through utf8(). Errors pass through errnoOf() first, and only codes it does not know get
 * the system's own message text.
 */
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/win32.h"

namespace dravel::win32 {

std::wstring wide(std::string_view utf8) {
  // The API reports a length of zero as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // The length was passed explicitly, so n counts no terminator and is the exact size of the
  // result.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // The last two arguments must be null for CP_UTF8. An unpaired surrogate comes out as U+FFFD, so
  // such a name does not convert back to itself.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring widePath(std::string_view utf8Path) {
  std::wstring path = wide(utf8Path);
  // This has to come first: the prefix tests below look for backslashes only, and a prefixed path
  // no longer has its slashes converted by the API.
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  // Short paths go as they are; long ones need the prefix, which also turns
  // off the API's own clean-up of "." and "..", so they are made full first.
  if (path.size() < MAX_PATH - 12 || path.starts_with(L"\\\\?\\")) return path;
  // Asks for the size with the terminator; the second call returns the length without it. If
  // either call fails, the path goes on without a prefix.
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return path;
  full.resize(got);
  // A UNC path loses its two leading backslashes: "\\srv\share\x" becomes "\\?\UNC\srv\share\x",
  // while "C:\x" becomes "\\?\C:\x".
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

int errnoOf(std::uint32_t code) {
  switch (code) {
    // A missing drive, server or share counts as a missing file too.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      // No errno value above is 0, so fromCode() can take it as "no match".
      return 0;
  }
}

Error fromCode(std::string_view context, std::uint32_t code) {
  if (const int err = errnoOf(code); err != 0) return Error::fromErrno(context, err);
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer in buf, hence the cast.
  // IGNORE_INSERTS leaves marks such as %1 alone, as no arguments are passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text(context);
  if (!text.empty()) text += ": ";
  if (n == 0 || buf == nullptr) {
    text += "error " + std::to_string(code);
  } else {
    std::wstring_view msg(buf, n);
    // The system's messages end with a full stop and a line end.
    while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L'.'))
      msg.remove_suffix(1);
    text += utf8(msg);
  }
  // The system allocated buf, so LocalFree must release it, after the text has been copied out.
  if (buf != nullptr) ::LocalFree(buf);
  return Error::msg(std::move(text));
}

// Call this straight after the failed call, as another API call in between may replace the code.
Error fromLastError(std::string_view context) { return fromCode(context, ::GetLastError()); }

std::int64_t unixNanos(std::uint32_t low, std::uint32_t high) {
  // 100 ns ticks between 1601-01-01 and 1970-01-01.
  constexpr std::int64_t kEpochTicks = 116444736000000000LL;
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
  // 10,000,000 ticks past the epoch give 1,000,000,000 ns, one second; one tick before it gives
  // -100.
  return (ticks - kEpochTicks) * 100;
}

}  // namespace dravel::win32
