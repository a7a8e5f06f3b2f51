/*
 * Keeps one process-wide record of failing rules, quarantined paths, the ledger's state and the
 * critical alert. The strings and containers share one mutex, and the getters return copies so
 * that no reference outlives the lock. Two atomics are read without it: the number of failing
 * rules, which lets a try return early, and the arrival listener.
 */
#include "metrics/alert_feed.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "metrics/service_metrics.h"

namespace dravel {
namespace {

constexpr std::size_t kQuarantineKept = 100;

struct Streak {
  std::int64_t failures = 0;
  WallTime since{};
  std::string lastError;
};

struct Feed {
  std::mutex mu;
  // The rules failing now, by (group, rule); guarded by mu.
  std::map<std::pair<std::int32_t, std::int64_t>, Streak> streaks;
  // streaks.size(), read without the lock on the per-file path.
  std::atomic<std::size_t> failing{0};
  std::deque<std::string> quarantined;  // guarded by mu
  std::string ledgerProblem;            // guarded by mu
  std::string critical;                 // guarded by mu
  std::atomic<ArrivalListener> arrivals{nullptr};
};

Feed& feed() {
  // Never destroyed: threads still running at exit may keep reporting.
  static Feed* const f = new Feed;
  return *f;
}

WallTime wallNow() { return WallTime(std::chrono::system_clock::now().time_since_epoch()); }

}  // namespace

void noteRuleTry(std::int32_t group, std::int64_t rule, bool delivered, bool failed,
                 std::string_view error) {
  Feed& f = feed();
  // A failure goes on to the lock, a delivery only when some streak is counted that it might end;
  // a try that is neither changes nothing.
  if (!failed && (!delivered || f.failing.load(std::memory_order_relaxed) == 0)) return;
  std::lock_guard lock(f.mu);
  const auto key = std::make_pair(group, rule);
  // Delivery wins if both flags are set: the streak is erased and the failure is not counted.
  if (delivered) {
    f.streaks.erase(key);
  } else {
    Streak& s = f.streaks[key];
    // A new key starts with failures at 0, so only the first failure sets since; it stays put
    // while failures goes 1, 2, 3.
    if (s.failures++ == 0) s.since = wallNow();
    if (!error.empty()) s.lastError = std::string(error);
  }
  // Stored with mu still held, so that concurrent tries cannot store their sizes in a different
  // order from their changes to the map.
  f.failing.store(f.streaks.size(), std::memory_order_relaxed);
}

std::vector<RuleStreak> failingRules() {
  Feed& f = feed();
  std::lock_guard lock(f.mu);
  std::vector<RuleStreak> out;
  for (const auto& [key, s] : f.streaks) {
    out.push_back(RuleStreak{key.first, key.second, s.failures, s.since, s.lastError});
  }
  return out;
}

void noteQuarantined(const std::string& path) {
  serviceMetrics().quarantined.add();
  Feed& f = feed();
  std::lock_guard lock(f.mu);
  f.quarantined.push_back(path);
  // Each call pushes one path, so dropping one is enough to hold the limit: the 101st path pushes
  // out the first.
  if (f.quarantined.size() > kQuarantineKept) f.quarantined.pop_front();
}

std::vector<std::string> quarantinedFiles() {
  Feed& f = feed();
  std::lock_guard lock(f.mu);
  return {f.quarantined.begin(), f.quarantined.end()};
}

void setArrivalListener(ArrivalListener listener) { feed().arrivals.store(listener); }

void noteArrival(std::int32_t group, std::string_view name) {
  // Loaded once into l, so the null check and the call use the same pointer even if the listener
  // is replaced in between.
  if (ArrivalListener l = feed().arrivals.load(std::memory_order_acquire)) l(group, name);
}

void noteLedgerWrite(bool ok, std::string_view error) {
  Feed& f = feed();
  std::lock_guard lock(f.mu);
  if (ok) {
    f.ledgerProblem.clear();
  } else {
    // Readers take an empty string to mean no problem, so a failure without a report needs words
    // of its own.
    f.ledgerProblem = error.empty() ? std::string("a commit failed") : std::string(error);
  }
}

std::string ledgerWriteProblem() {
  Feed& f = feed();
  std::lock_guard lock(f.mu);
  return f.ledgerProblem;
}

void setCriticalAlert(std::string reason) {
  Feed& f = feed();
  std::lock_guard lock(f.mu);
  f.critical = std::move(reason);
}

std::string criticalAlert() {
  Feed& f = feed();
  std::lock_guard lock(f.mu);
  return f.critical;
}

}  // namespace dravel
