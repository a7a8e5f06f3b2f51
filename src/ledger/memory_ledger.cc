#include "ledger/memory_ledger.h"

#include <algorithm>
#include <string_view>

namespace dravel {

const RuleState* LedgerRecord::rule(std::int64_t key) const {
  auto it = std::lower_bound(rules.begin(), rules.end(), key,
                             [](const RuleState& r, std::int64_t k) { return r.key < k; });
  return it != rules.end() && it->key == key ? &*it : nullptr;
}

RuleState& LedgerRecord::ruleFor(std::int64_t key) {
  auto it = std::lower_bound(rules.begin(), rules.end(), key,
                             [](const RuleState& r, std::int64_t k) { return r.key < k; });
  if (it == rules.end() || it->key != key) {
    RuleState added;
    added.key = key;
    it = rules.insert(it, std::move(added));
  }
  return *it;
}

std::size_t MemoryLedger::owedIn(const LedgerRecord& r) {
  return static_cast<std::size_t>(
      std::count_if(r.rules.begin(), r.rules.end(), [](const RuleState& s) { return s.owed(); }));
}

std::optional<LedgerRecord> MemoryLedger::lookup(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second.record;
}

void MemoryLedger::store(const std::string& path, LedgerRecord record) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  owed_ += owedIn(record);
  auto [it, added] = entries_.try_emplace(path);
  if (!added) owed_ -= owedIn(it->second.record);
  it->second = Entry{std::move(record), now};
}

void MemoryLedger::load(const std::string& path, LedgerRecord record) {
  std::lock_guard lock(mu_);
  owed_ += owedIn(record);
  auto [it, added] = entries_.try_emplace(path);
  if (!added) owed_ -= owedIn(it->second.record);
  it->second = Entry{std::move(record), {}};
}

void MemoryLedger::erase(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return;
  owed_ -= owedIn(it->second.record);
  entries_.erase(it);
}

std::vector<MemoryLedger::Change> MemoryLedger::pruneDirectoryChanges(
    const std::string& dir, const std::vector<std::string>& present,
    std::chrono::steady_clock::time_point listedAt) {
  std::vector<Change> removed;
  const std::string prefix = dir == "/" ? dir : dir + "/";
  std::lock_guard lock(mu_);
  for (auto it = entries_.lower_bound(prefix); it != entries_.end();) {
    const std::string& path = it->first;
    if (path.compare(0, prefix.size(), prefix) != 0) break;
    const std::string_view name = std::string_view(path).substr(prefix.size());
    const bool direct = name.find('/') == std::string_view::npos;
    if (!direct || it->second.storedAt >= listedAt ||
        std::binary_search(present.begin(), present.end(), name)) {
      ++it;
      continue;
    }
    owed_ -= owedIn(it->second.record);
    removed.push_back(Change{path, std::nullopt});
    it = entries_.erase(it);
  }
  return removed;
}

void MemoryLedger::pruneDirectory(const std::string& dir, const std::vector<std::string>& present,
                                  std::chrono::steady_clock::time_point listedAt) {
  pruneDirectoryChanges(dir, present, listedAt);
}

std::vector<MemoryLedger::Change> MemoryLedger::retainChanges(
    const std::function<bool(std::int32_t, std::int64_t)>& exists) {
  std::vector<Change> changes;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    LedgerRecord& r = it->second.record;
    if (!exists(r.group, -1)) {
      owed_ -= owedIn(r);
      changes.push_back(Change{it->first, std::nullopt});
      it = entries_.erase(it);
      continue;
    }
    const std::size_t before = r.rules.size();
    const std::size_t owedBefore = owedIn(r);
    std::erase_if(r.rules, [&](const RuleState& s) { return !exists(r.group, s.key); });
    if (r.rules.size() != before) {
      owed_ -= owedBefore - owedIn(r);
      changes.push_back(Change{it->first, r});
    }
    ++it;
  }
  return changes;
}

void MemoryLedger::retain(const std::function<bool(std::int32_t, std::int64_t)>& exists) {
  retainChanges(exists);
}

std::vector<std::string> MemoryLedger::paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [path, entry] : entries_) out.push_back(path);
  return out;
}

std::size_t MemoryLedger::records() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t MemoryLedger::owed() const {
  std::lock_guard lock(mu_);
  return owed_;
}

std::unique_ptr<Ledger> newMemoryLedger() { return std::make_unique<MemoryLedger>(); }

}  // namespace dravel
