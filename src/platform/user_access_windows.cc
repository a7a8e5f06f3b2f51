#include "platform/file_system.h"
#include "platform/user_access.h"

namespace dravel {

// Windows has no user database of this kind nor permission bits: access is
// judged by the system when the service opens the file.
Error lookUpUser(const std::string& name, UserIdentity*) {
  return Error::msg("user " + name + ": not available on Windows");
}

Error mayAccess(const std::string& path, const std::optional<UserIdentity>&, unsigned) {
  FileInfo info;
  return fileStatus(path, &info);
}

bool processInGroup(std::uint32_t) { return false; }

bool runsAsRoot() { return false; }

}  // namespace dravel
