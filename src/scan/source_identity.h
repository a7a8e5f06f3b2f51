// Which directory a source path leads to, listing after listing. A share
// that dropped shows its empty mount point, a directory renamed away with
// create_src is made anew, a symlink is swapped: the path then leads to
// another directory (device and inode), and its listing says nothing of the
// files whose records were made under the first one. Those records are kept
// until the first directory is back, or until the other one has stayed for
// the prune grace (the first then taken as gone for good).
//
// Held in memory only: after a restart the directory found first is the one
// the records are taken to be made under.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ledger/prune_grace.h"

namespace dravel {

struct DirectoryMark {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  friend bool operator==(const DirectoryMark&, const DirectoryMark&) = default;
};

// What the listings of one source path found so far.
struct SourceSeen {
  std::optional<DirectoryMark> recordsUnder;  // the directory its records were made in
  std::optional<DirectoryMark> last;          // the last listing's
  std::optional<DirectoryMark> other;         // another one the listings keep finding
  Missing away;                               // how long `recordsUnder` has been away
};

struct ListingVerdict {
  // The listing may prune records (each still after its own grace).
  bool mayPrune = false;
  // Not the directory the last listing found: its watch is on another inode.
  bool replaced = false;
  // Not the directory the records were made in (and not yet taken for it).
  bool away = false;
};

// Judges a complete listing, begun at `listedAt`, of the directory `now`;
// `listedAny`: it showed at least one entry. An empty listing prunes
// nothing: a source that dropped away shows empty far more often than one
// whose every file went at once (those records go with the next file).
ListingVerdict judgeListing(SourceSeen& seen, DirectoryMark now, bool listedAny,
                            const PruneGrace& grace,
                            std::chrono::steady_clock::time_point listedAt);

// judgeListing for every source path, shared by the scans.
class SourceIdentities {
 public:
  ListingVerdict judge(const std::string& dir, DirectoryMark now, bool listedAny,
                       const PruneGrace& grace, std::chrono::steady_clock::time_point listedAt);

 private:
  std::mutex mu_;
  std::map<std::string, SourceSeen> seen_;  // by absolute path; guarded by mu_
};

}  // namespace dravel
