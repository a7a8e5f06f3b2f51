#include "ledger/fleet_share.h"

#include <algorithm>

namespace dravel {
namespace {

// FNV-1a: stable across builds and platforms, so instances built apart
// agree on who owns what.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// splitmix64's finalizer: spreads a combined key over all 64 bits, so the
// members' weights for one path are independent.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

FleetShare::FleetShare(std::string self, std::vector<std::string> members)
    : self_(std::move(self)), members_(std::move(members)) {
  members_.push_back(self_);
  std::sort(members_.begin(), members_.end());
  members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
  seeds_.reserve(members_.size());
  for (const std::string& m : members_) seeds_.push_back(fnv1a(m));
}

const std::string& FleetShare::owner(std::string_view path) const {
  if (members_.empty()) return self_;
  const std::uint64_t key = fnv1a(path);
  std::size_t best = 0;
  std::uint64_t bestWeight = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const std::uint64_t w = mix(key ^ mix(seeds_[i]));
    // Ties (never seen in practice) go to the lower name, the same on every
    // instance.
    if (i == 0 || w > bestWeight) {
      best = i;
      bestWeight = w;
    }
  }
  return members_[best];
}

}  // namespace dravel
