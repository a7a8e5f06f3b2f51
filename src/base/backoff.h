// The one rule for waiting after repeated failures: the first failure waits
// `first`, every further one twice as long as the one before, up to `cap`.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace dravel {

// The wait after the `failures`-th failure in a row (failures <= 1: `first`).
// Doubling stops at the cap, long before the duration could overflow; a cap
// below `first` is taken as `first`.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> doublingDelay(std::chrono::duration<Rep, Period> first,
                                                 std::int64_t failures,
                                                 std::chrono::duration<Rep, Period> cap) {
  const auto limit = std::max(cap, first);
  auto delay = first;
  for (std::int64_t i = 1; i < failures && delay < limit; ++i) delay *= 2;
  return std::min(delay, limit);
}

}  // namespace dravel
