#include "ledger/prune_grace.h"

namespace dravel {

PruneGrace PruneGrace::ofSeconds(long long seconds) {
  // Ten years is forever to a service, and keeps the sum of times in range.
  constexpr long long kLongest = 10LL * 365 * 24 * 3600;
  PruneGrace grace;
  grace.after = std::chrono::seconds(seconds < 0 ? 0 : seconds > kLongest ? kLongest : seconds);
  return grace;
}

bool missedAgain(Missing& missing, const PruneGrace& grace,
                 std::chrono::steady_clock::time_point listedAt) {
  if (missing.listings == 0) missing.since = listedAt;
  ++missing.listings;
  return missing.listings >= grace.listings && listedAt - missing.since >= grace.after;
}

}  // namespace dravel
