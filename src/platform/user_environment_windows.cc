/*
 * Answers the same questions through the wide Win32 API and hands every result back as UTF-8.
 * Environment variables go through one helper, for which unset, empty and failed all read as "".
 * Nothing is kept between calls.
 */
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "base/path_rules.h"
#include "platform/user_environment.h"
#include "platform/win32.h"

namespace dravel {
namespace {

std::string environment(const wchar_t* name) {
  // The size query counts the terminator and the second call does not: a 10-character value gives
  // n = 11, got = 10. A got of n or more means the value grew in between.
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
  if (got == 0 || got >= n) return "";
  value.resize(got);
  return win32::utf8(value);
}

}  // namespace

std::string currentUserName() {
  wchar_t name[257];
  DWORD n = sizeof name / sizeof name[0];
  // On success n counts the terminator, so n > 1 means a name that is not empty.
  if (::GetUserNameW(name, &n) && n > 1) return win32::utf8(std::wstring_view(name, n - 1));
  const std::string fromEnvironment = environment(L"USERNAME");
  return fromEnvironment.empty() ? "0" : fromEnvironment;
}

std::uint32_t currentUserId() { return 0; }

bool ownedByCurrentUser(const FileInfo& info) { return info.type != FileType::kSymlink; }

std::string executableName() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "dravel";
    // A cut path fills the whole buffer, so only a smaller count is complete; otherwise retry with
    // 520, 1040 and so on.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return baseName(win32::utf8(path));
}

std::string temporaryDirectory() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  // Stopping at three characters keeps the separator of "C:\", since "C:" alone means that drive's
  // current directory.
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return win32::utf8(dir);
}

std::string homeDirectory() {
  if (std::string home = environment(L"HOME"); !home.empty()) return home;
  return environment(L"USERPROFILE");
}

std::string hostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 256];
  DWORD n = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return "";
  // Unlike GetUserNameW, this call leaves the terminator out of n on success.
  return win32::utf8(std::wstring_view(name, n));
}

}  // namespace dravel
