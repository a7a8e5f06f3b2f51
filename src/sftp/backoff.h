// When servers that could not be reached may be dialled again.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace dravel {

// Per-server retry times after failed dials: the first failure waits `first`,
// every further one twice as long as the one before, up to `cap`; a success
// forgets the server. Once a retry time has passed one caller is let through
// to dial, and the others keep waiting until that attempt ends. Times are
// passed in, so the schedule is tested without waiting. Thread-safe.
class ServerBackoff {
 public:
  ServerBackoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
      : first_(first), cap_(cap) {}

  // Empty when `server` may be dialled now (the caller then must report the
  // attempt's end through failed() or succeeded()); else when it may be.
  std::optional<WallTime> blockedUntil(const std::string& server, WallTime now);

  // Records a failed dial at `now`; returns the time of the next attempt.
  WallTime failed(const std::string& server, WallTime now);

  void succeeded(const std::string& server);

  // The retry time of `server`, if one is set and not yet passed.
  std::optional<WallTime> retryTime(const std::string& server, WallTime now) const;

 private:
  struct State {
    int failures = 0;
    WallTime retryAt{};
    bool probing = false;  // one caller is dialling after the retry time
  };

  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds cap_;
  mutable std::mutex mu_;
  std::map<std::string, State> servers_;  // guarded by mu_
};

}  // namespace dravel
