/*
 * Compares each listing of a remote directory with the state kept from the one before, in one map
 * per directory behind a single mutex, and reports a file settled once its size and time have
 * held.
 */
#include "scan/remote_settle.h"

namespace dravel {

namespace {
constexpr int kListingsToSettle = 2;
}  // namespace

std::vector<bool> RemoteSettle::observe(const std::string& dir,
                                        const std::vector<RemoteEntry>& files,
                                        std::chrono::seconds minAge, Clock::time_point now) {
  const std::lock_guard lock(mu_);
  std::map<std::string, Seen>& before = dirs_[dir];
  std::map<std::string, Seen> after;
  std::vector<bool> settled;
  settled.reserve(files.size());
  for (const RemoteEntry& f : files) {
    Seen seen;
    if (auto it = before.find(f.name);
        it != before.end() && it->second.size == f.size && it->second.mtime == f.mtime) {
      seen = it->second;
    } else {
      seen = Seen{f.size, f.mtime, 0, now};
    }
    ++seen.listings;
    settled.push_back(seen.listings >= kListingsToSettle && now - seen.since >= minAge);
    after[f.name] = seen;
  }
  // `after` holds just the names of this listing, so the swap forgets files that vanished.
  before.swap(after);
  return settled;
}

void RemoteSettle::restart(const std::string& dir, const std::string& name) {
  const std::lock_guard lock(mu_);
  auto it = dirs_.find(dir);
  if (it != dirs_.end()) it->second.erase(name);
}

RemoteSettle& RemoteSettle::instance() {
  // Never deleted, so threads still running at process exit can use it.
  static RemoteSettle* const s = new RemoteSettle;
  return *s;
}

}  // namespace dravel
