#include "sftp/backoff.h"

#include "base/backoff.h"

namespace dravel {

std::optional<WallTime> ServerBackoff::blockedUntil(const std::string& server, WallTime now) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return std::nullopt;
  State& s = it->second;
  if (now < s.retryAt) return s.retryAt;
  // The others wait for this probe; until it ends they are told to come back
  // at the earliest the probe could have made for them.
  if (s.probing) return now + first_;
  s.probing = true;
  return std::nullopt;
}

WallTime ServerBackoff::failed(const std::string& server, WallTime now) {
  std::lock_guard lock(mu_);
  State& s = servers_[server];
  ++s.failures;
  s.retryAt = now + doublingDelay(first_, s.failures, cap_);
  s.probing = false;
  return s.retryAt;
}

void ServerBackoff::succeeded(const std::string& server) {
  std::lock_guard lock(mu_);
  servers_.erase(server);
}

std::optional<WallTime> ServerBackoff::retryTime(const std::string& server, WallTime now) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end() || !(now < it->second.retryAt)) return std::nullopt;
  return it->second.retryAt;
}

}  // namespace dravel
