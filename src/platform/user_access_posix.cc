/*
 * Judges access in two ways: for the process itself it asks the kernel, for another user it
 * compares the file's owner, group and mode with an identity. That identity needs its full group
 * list, which lookUpUser gathers.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/user_access.h"

namespace dravel {
namespace {

// The class of the permission bits that applies to `who` for `st`.
unsigned bitsFor(const struct stat& st, const UserIdentity& who) {
  // The first class that matches decides, even when a later one grants more: with mode 0460 the
  // owner gets 4, though the group has 6.
  const unsigned mode = static_cast<unsigned>(st.st_mode);
  if (st.st_uid == who.uid) return (mode >> 6) & 7;
  if (std::find(who.groups.begin(), who.groups.end(), st.st_gid) != who.groups.end()) {
    return (mode >> 3) & 7;
  }
  return mode & 7;
}

}  // namespace

Error lookUpUser(const std::string& name, UserIdentity* out) {
  // Null means either no entry or a failed lookup; errno, cleared beforehand, tells them apart.
  errno = 0;
  const struct passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) {
    if (errno != 0) return Error::fromErrno("user " + name, errno);
    return Error::notFound("user " + name + ": no such user");
  }
  UserIdentity who;
  who.name = name;
  who.uid = pw->pw_uid;
  who.gid = pw->pw_gid;
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // A short buffer makes the call fail with the needed size in count: 40 groups lead to a retry
  // with 72 slots.
  while (::getgrouplist(name.c_str(), pw->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count) + 32);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(count));
  who.groups.assign(groups.begin(), groups.end());
  *out = std::move(who);
  return Error();
}

Error mayAccess(const std::string& path, const std::optional<UserIdentity>& who, unsigned want) {
  if (!who) {
    int mode = 0;
    if ((want & kMayRead) != 0) mode |= R_OK;
    if ((want & kMayWrite) != 0) mode |= W_OK;
    if ((want & kMayEnter) != 0) mode |= X_OK;
    // AT_EACCESS checks the effective ids, not the real ones; F_OK tests existence alone.
    if (::faccessat(AT_FDCWD, path.c_str(), mode == 0 ? F_OK : mode, AT_EACCESS) != 0) {
      return Error::fromErrno(path, errno);
    }
    return Error();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno(path, errno);
  // The superuser passes every check but running a file nobody may run.
  if (who->uid == 0) return Error();
  if ((bitsFor(st, *who) & want) != want) return Error::fromErrno(path, EACCES);
  return Error();
}

bool processInGroup(std::uint32_t gid) {
  if (::getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = ::getgroups(n, groups.data());
  // A failed second call gives -1, which must not become an iterator offset.
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

bool runsAsRoot() { return ::geteuid() == 0; }

}  // namespace dravel
