/*
 * Compares the directory a listing found with the one the records belong to, and refuses pruning
 * while they differ, until the newcomer has outlasted the grace and takes over the records.
 */
#include "scan/source_identity.h"

namespace dravel {

ListingVerdict judgeListing(SourceSeen& seen, DirectoryMark now, bool listedAny,
                            const PruneGrace& grace,
                            std::chrono::steady_clock::time_point listedAt) {
  ListingVerdict verdict;
  verdict.replaced = seen.last.has_value() && *seen.last != now;
  seen.last = now;
  if (!seen.recordsUnder) seen.recordsUnder = now;
  if (now != *seen.recordsUnder) {
    if (seen.other != now) {
      // Time spent on an earlier stranger does not count: with one found from 10 s and a third
      // directory from 400 s, the grace runs from 400 s.
      seen.other = now;
      seen.away = Missing{};
    }
    if (!missedAgain(seen.away, grace, listedAt)) {
      verdict.away = true;
      return verdict;
    }
    seen.recordsUnder = now;
  }
  seen.other.reset();
  seen.away = Missing{};
  verdict.mayPrune = listedAny;
  return verdict;
}

ListingVerdict SourceIdentities::judge(const std::string& dir, DirectoryMark now, bool listedAny,
                                       const PruneGrace& grace,
                                       std::chrono::steady_clock::time_point listedAt) {
  std::lock_guard lock(mu_);
  return judgeListing(seen_[dir], now, listedAny, grace, listedAt);
}

}  // namespace dravel
