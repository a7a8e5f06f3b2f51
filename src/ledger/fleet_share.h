// Which live instance of a fleet owns a file: rendezvous (highest random
// weight) hashing of the file's path, its directory joined with its name,
// over the members' names. Every instance that sees the same members gives
// the same answer without asking anyone, and a member that comes or goes
// moves only the files it wins or held: about one in n.
//
// Ownership only divides the work; the claims still decide who handles a
// file, so instances whose views of the members differ for a moment never
// handle a file twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravel {

class FleetShare {
 public:
  // No members known: every file is this instance's.
  FleetShare() = default;
  // `members` need not hold `self`; it is added. Order does not matter.
  FleetShare(std::string self, std::vector<std::string> members);

  // The member that owns `path`.
  const std::string& owner(std::string_view path) const;
  bool mine(std::string_view path) const { return members_.size() <= 1 || owner(path) == self_; }

  const std::vector<std::string>& members() const { return members_; }  // sorted
  const std::string& self() const { return self_; }

 private:
  std::string self_;
  std::vector<std::string> members_;
  std::vector<std::uint64_t> seeds_;  // a hash of each member's name
};

}  // namespace dravel
