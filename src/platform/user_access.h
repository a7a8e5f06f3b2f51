// Whether a user may read or change a path, judged the way the kernel does
// for the process itself, or from the permission bits for another user (the
// service's, asked about by an administrator before the service starts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace dravel {

struct UserIdentity {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;              // primary group
  std::vector<std::uint32_t> groups;  // every group, the primary one included
};

// The entry of `name` in the user database, with its groups.
Error lookUpUser(const std::string& name, UserIdentity* out);

enum AccessWant : unsigned { kMayRead = 4, kMayWrite = 2, kMayEnter = 1 };

// Whether `who` (null: the process, by its effective identity) may do `want`
// (kMay* bits) with `path`. The error carries the system's reason: "No such
// file or directory", "Permission denied".
Error mayAccess(const std::string& path, const std::optional<UserIdentity>& who, unsigned want);

// Whether the process is a member of group `gid` (its effective group or one
// of its supplementary ones). Windows: false.
bool processInGroup(std::uint32_t gid);

// Whether the process runs as the superuser. Windows: false.
bool runsAsRoot();

}  // namespace dravel
