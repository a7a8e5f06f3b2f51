#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/win32.h"
#include "stat/replace_file.h"

namespace dravel {
namespace {

// The file a save really rewrites: the target of a link, so a link keeps
// working as it did when the file was rewritten in place.
std::wstring resolveTarget(const std::wstring& name) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return name;
  }
  HANDLE h = ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return name;
  std::wstring real(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, real.data(), static_cast<DWORD>(real.size()), 0);
  if (n >= real.size()) {
    real.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, real.data(), static_cast<DWORD>(real.size()), 0);
  }
  ::CloseHandle(h);
  if (n == 0 || n >= real.size()) return name;
  real.resize(n);
  return real;
}

Error writeTemp(const std::wstring& tmp, const std::string& tmpName, std::string_view data,
                DWORD oldAttributes, std::optional<WallTime> contentTime) {
  // The new file carries the old one's read-only mark and other attributes
  // only after its content is written.
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::fromLastError("open " + tmpName);
  Error e;
  while (e.ok() && !data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      e = win32::fromLastError("write " + tmpName);
    } else {
      data.remove_prefix(written);
    }
  }
  if (e.ok() && contentTime) {
    // FILETIME: 100 ns ticks since 1601-01-01.
    constexpr std::int64_t kEpochTicks = 116444736000000000LL;
    const std::int64_t ticks = contentTime->time_since_epoch().count() / 100 + kEpochTicks;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    if (!::SetFileTime(h, nullptr, nullptr, &ft))
      e = win32::fromLastError("set the time of " + tmpName);
  }
  if (e.ok() && !::FlushFileBuffers(h)) e = win32::fromLastError("sync " + tmpName);
  if (!::CloseHandle(h) && e.ok()) e = win32::fromLastError("close " + tmpName);
  if (e.ok() && oldAttributes != INVALID_FILE_ATTRIBUTES) {
    const DWORD keep = oldAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (keep != 0 && !::SetFileAttributesW(tmp.c_str(), keep))
      e = win32::fromLastError("chmod " + tmpName);
  }
  return e;
}

}  // namespace

Error replaceFileContent(const std::string& name, std::string_view data,
                         std::optional<WallTime> contentTime) {
  const std::wstring target = resolveTarget(win32::widePath(name));
  // One fixed name per file: saves of one store never overlap, and a
  // temporary file left by a killed process is simply replaced next time.
  const std::wstring tmp = target + L".tmp";
  const std::string targetName = win32::utf8(target);
  const std::string tmpName = targetName + ".tmp";

  DWORD old = ::GetFileAttributesW(target.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY))
    old = INVALID_FILE_ATTRIBUTES;
  ::SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!::DeleteFileW(tmp.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return win32::fromLastError("remove " + tmpName);

  Error e = writeTemp(tmp, tmpName, data, old, contentTime);
  // A read-only target cannot be replaced; its mark goes to the new file.
  if (e.ok() && old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY)) {
    ::SetFileAttributesW(target.c_str(), old & ~FILE_ATTRIBUTE_READONLY);
  }
  // Write-through: the rename has reached the disk when the call returns.
  if (e.ok() && !::MoveFileExW(tmp.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    e = win32::fromLastError("rename " + tmpName + " " + targetName);
    if (old != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(target.c_str(), old);
  }
  if (!e.ok()) {
    ::SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(tmp.c_str());
  }
  return e;
}

}  // namespace dravel
