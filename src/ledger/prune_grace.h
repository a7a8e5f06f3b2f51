// How long a record outlives its file. A listing may miss files for a
// moment (a share remounting, a directory swapped and back), and a record
// pruned then means its file is delivered again when it shows once more;
// so a record goes only once its file stayed missing for a while.
#pragma once

#include <chrono>

namespace dravel {

struct PruneGrace {
  // Complete listings in a row that must miss the file.
  int listings = 3;
  // At least this long from the first of them (prune_after).
  std::chrono::steady_clock::duration after = std::chrono::minutes(5);

  // The first listing that misses a file forgets it.
  static PruneGrace atOnce() { return PruneGrace{1, {}}; }
  // From prune_after's seconds (less than 0: as 0).
  static PruneGrace ofSeconds(long long seconds);
};

// What the listings said of a file they keep missing.
struct Missing {
  int listings = 0;                               // listings in a row that missed it
  std::chrono::steady_clock::time_point since{};  // when the first of them began
};

// One more listing, begun at `listedAt`, missed the file: notes it in
// `missing` and tells whether the grace is over, so its record may go.
bool missedAgain(Missing& missing, const PruneGrace& grace,
                 std::chrono::steady_clock::time_point listedAt);

}  // namespace dravel
