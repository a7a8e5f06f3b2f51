/*
 * Asks the running system about its user and machine on each call and keeps nothing between calls.
 * A failed lookup falls through to the next source or a fixed answer instead of an error. The user
 * name and file ownership go by the effective user id, the home directory's database entry by the
 * real one.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/path_rules.h"
#include "platform/user_environment.h"

namespace dravel {

std::string currentUserName() {
  const uid_t uid = ::geteuid();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The strings pw points to live in buf, so the name is copied into the result while buf still
  // exists.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      *found->pw_name != '\0') {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::uint32_t currentUserId() { return ::geteuid(); }

bool ownedByCurrentUser(const FileInfo& info) {
  return info.type != FileType::kSymlink && info.uid == ::geteuid();
}

std::string executableName() {
  // The first element of the command line is the path the program was
  // started by; fall back to the resolved executable.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg0;
  if (in && std::getline(in, arg0, '\0') && !arg0.empty()) return baseName(arg0);
  char buf[4096];
  // readlink adds no terminator, so its count alone gives the length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return baseName(std::string_view(buf, static_cast<std::size_t>(n)));
  return "dravel";
}

std::string temporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::string hostName() {
  char host[256] = {};
  // Leaving out the last byte of the zeroed array keeps a terminator even when the name is cut.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

}  // namespace dravel
