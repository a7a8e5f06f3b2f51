#include "ledger/memory_ledger.h"

#include <algorithm>
#include <cstring>

#include "platform/md5_digest.h"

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

namespace {

// Splits an absolute path into its directory with the trailing '/' (the key
// of the directory's table) and its name.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool packHash(const std::string& hex, std::array<unsigned char, 16>* out) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::string unpackHash(const std::array<unsigned char, 16>& md5) {
  unsigned char digest[16];
  std::copy(md5.begin(), md5.end(), digest);
  return md5Hex(digest);
}

std::int64_t nsOf(WallTime t) { return t.time_since_epoch().count(); }
WallTime wallOf(std::int64_t ns) { return WallTime(WallTime::duration(ns)); }

}  // namespace

std::uint32_t MemoryLedger::Pool::acquire(std::string_view s) {
  if (s.empty()) return 0;
  if (auto it = index_.find(s); it != index_.end()) {
    ++items_[it->second - 1].uses;
    return it->second;
  }
  std::uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    items_.emplace_back();
    id = static_cast<std::uint32_t>(items_.size());
  }
  Item& item = items_[id - 1];
  item.text.assign(s);
  item.uses = 1;
  index_.emplace(item.text, id);
  return id;
}

void MemoryLedger::Pool::release(std::uint32_t id) {
  if (id == 0) return;
  Item& item = items_[id - 1];
  if (--item.uses > 0) return;
  index_.erase(item.text);
  std::string().swap(item.text);
  free_.push_back(id);
}

std::string_view MemoryLedger::Pool::text(std::uint32_t id) const {
  return id == 0 ? std::string_view{} : std::string_view(items_[id - 1].text);
}

MemoryLedger::MemoryLedger() = default;
MemoryLedger::~MemoryLedger() = default;

MemoryLedger::Packed MemoryLedger::pack(std::string_view name, const LedgerRecord& r) {
  Packed p;
  p.hasHash = !r.hash.empty() && packHash(r.hash, &p.md5);
  p.handled = r.handled;
  p.identity = r.identity;
  p.takenNs = nsOf(r.takenAt);
  p.group = r.group;
  p.ruleCount = static_cast<std::uint32_t>(r.rules.size());
  if (!r.rules.empty()) p.rules = std::make_unique<PackedRule[]>(r.rules.size());
  for (std::size_t i = 0; i < r.rules.size(); ++i) {
    const RuleState& s = r.rules[i];
    PackedRule& q = p.rules[i];
    q.key = s.key;
    q.deliveredNs = nsOf(s.deliveredAt);
    q.nextRetryNs = nsOf(s.nextRetry);
    q.failures = s.failures;
    // Split after the last '/', so a target's directory is shared; a target
    // without one (a command) is kept whole as its rest.
    const std::size_t slash = s.target.rfind('/');
    const std::string_view dir =
        slash == std::string::npos ? std::string_view{} : std::string_view(s.target).substr(0, slash + 1);
    const std::string_view rest = std::string_view(s.target).substr(dir.size());
    q.targetDir = targets_.acquire(dir);
    // The usual copy, move or upload delivers under the source's own name.
    const bool restIsName = !dir.empty() && rest == name;
    if (!s.target.empty() && !restIsName) {
      q.targetRest = std::make_unique_for_overwrite<char[]>(rest.size() + 1);
      std::memcpy(q.targetRest.get(), rest.data(), rest.size());
      q.targetRest[rest.size()] = '\0';
    }
  }
  return p;
}

LedgerRecord MemoryLedger::unpack(std::string_view name, const Packed& p) const {
  LedgerRecord r;
  if (p.hasHash) r.hash = unpackHash(p.md5);
  r.handled = p.handled;
  r.identity = p.identity;
  r.takenAt = wallOf(p.takenNs);
  r.group = p.group;
  r.rules.resize(p.ruleCount);
  for (std::size_t i = 0; i < p.ruleCount; ++i) {
    const PackedRule& q = p.rules[i];
    RuleState& s = r.rules[i];
    s.key = q.key;
    s.deliveredAt = wallOf(q.deliveredNs);
    s.nextRetry = wallOf(q.nextRetryNs);
    s.failures = q.failures;
    const std::string_view dir = targets_.text(q.targetDir);
    if (q.targetRest != nullptr) {
      s.target.reserve(dir.size() + std::strlen(q.targetRest.get()));
      s.target.append(dir).append(q.targetRest.get());
    } else if (!dir.empty()) {
      s.target.reserve(dir.size() + name.size());
      s.target.append(dir).append(name);
    }
  }
  return r;
}

void MemoryLedger::dropRules(Packed& p) {
  for (std::size_t i = 0; i < p.ruleCount; ++i) targets_.release(p.rules[i].targetDir);
  p.rules.reset();
  p.ruleCount = 0;
}

std::size_t MemoryLedger::owedIn(const Packed& p) {
  return static_cast<std::size_t>(std::count_if(p.rules.get(), p.rules.get() + p.ruleCount,
                                                [](const PackedRule& s) { return s.failures > 0; }));
}

std::optional<LedgerRecord> MemoryLedger::lookup(const std::string& path) const {
  const auto [dir, name] = splitPath(path);
  std::lock_guard lock(mu_);
  auto d = dirs_.find(dir);
  if (d == dirs_.end()) return std::nullopt;
  auto it = d->second.find(name);
  if (it == d->second.end()) return std::nullopt;
  LedgerRecord r = unpack(name, it->second);
  if (!it->second.hasHash) {
    if (auto odd = oddHashes_.find(path); odd != oddHashes_.end()) r.hash = odd->second;
  }
  return r;
}

void MemoryLedger::put(const std::string& path, LedgerRecord record,
                       std::chrono::steady_clock::time_point at) {
  const auto [dir, name] = splitPath(path);
  std::lock_guard lock(mu_);
  Packed p = pack(name, record);
  p.storedAt = at;
  if (!p.hasHash && !record.hash.empty()) {
    oddHashes_[path] = std::move(record.hash);
  } else if (!oddHashes_.empty()) {
    oddHashes_.erase(path);
  }
  owed_ += owedIn(p);
  auto d = dirs_.find(dir);
  if (d == dirs_.end()) d = dirs_.emplace(std::string(dir), Directory{}).first;
  auto [it, added] = d->second.try_emplace(std::string(name));
  if (added) {
    ++records_;
  } else {
    owed_ -= owedIn(it->second);
    dropRules(it->second);
  }
  it->second = std::move(p);
}

void MemoryLedger::store(const std::string& path, LedgerRecord record) {
  put(path, std::move(record), std::chrono::steady_clock::now());
}

void MemoryLedger::load(const std::string& path, LedgerRecord record) {
  put(path, std::move(record), {});
}

void MemoryLedger::eraseIn(std::map<std::string, Directory, std::less<>>::iterator dir,
                           Directory::iterator entry) {
  owed_ -= owedIn(entry->second);
  dropRules(entry->second);
  if (!oddHashes_.empty()) oddHashes_.erase(dir->first + entry->first);
  dir->second.erase(entry);
  --records_;
}

void MemoryLedger::erase(const std::string& path) {
  const auto [dir, name] = splitPath(path);
  std::lock_guard lock(mu_);
  auto d = dirs_.find(dir);
  if (d == dirs_.end()) return;
  auto it = d->second.find(name);
  if (it == d->second.end()) return;
  eraseIn(d, it);
  if (d->second.empty()) dirs_.erase(d);
}

std::vector<MemoryLedger::Change> MemoryLedger::pruneDirectoryChanges(
    const std::string& dir, const std::vector<std::string>& present,
    std::chrono::steady_clock::time_point listedAt) {
  std::vector<Change> removed;
  const std::string prefix = dir == "/" ? dir : dir + "/";
  std::lock_guard lock(mu_);
  auto d = dirs_.find(prefix);
  if (d == dirs_.end()) return removed;
  for (auto it = d->second.begin(); it != d->second.end();) {
    if (it->second.storedAt >= listedAt ||
        std::binary_search(present.begin(), present.end(), it->first)) {
      ++it;
      continue;
    }
    removed.push_back(Change{prefix + it->first, std::nullopt});
    auto gone = it++;
    eraseIn(d, gone);
  }
  if (d->second.empty()) {
    dirs_.erase(d);
  } else if (d->second.bucket_count() > 4 * d->second.size() + 64) {
    d->second.rehash(0);  // give back the buckets of names that went
  }
  std::sort(removed.begin(), removed.end(),
            [](const Change& a, const Change& b) { return a.path < b.path; });
  return removed;
}

RecordHead MemoryLedger::headOf(const Packed& p) {
  RecordHead h;
  // A fingerprint kept aside (not 32 hex digits) is left to the worker.
  h.hashed = p.hasHash;
  h.handled = p.handled;
  h.identity = p.identity;
  h.takenAt = wallOf(p.takenNs);
  h.group = p.group;
  for (std::size_t i = 0; i < p.ruleCount && !h.owesAny; ++i) {
    RuleState s;  // without its target, which the test does not need
    s.deliveredAt = wallOf(p.rules[i].deliveredNs);
    s.failures = p.rules[i].failures;
    h.owesAny = s.owed() || s.cleared();
  }
  return h;
}

std::vector<MemoryLedger::Change> MemoryLedger::reconcileListingChanges(
    const std::string& dir, const std::vector<DirEntry>& entries,
    std::chrono::steady_clock::time_point listedAt, std::int32_t group,
    std::vector<char>* settled) {
  if (settled != nullptr) settled->assign(entries.size(), 0);
  const std::string prefix = dir == "/" ? dir : dir + "/";
  // The lock is let go between slices, so workers storing records are not
  // held up by a large directory.
  constexpr std::size_t kSlice = 1024;
  std::size_t matched = 0;  // records found under a listed name
  for (std::size_t begin = 0; begin < entries.size(); begin += kSlice) {
    std::lock_guard lock(mu_);
    auto d = dirs_.find(prefix);
    if (d == dirs_.end()) return {};
    const std::size_t end = std::min(entries.size(), begin + kSlice);
    for (std::size_t i = begin; i < end; ++i) {
      auto it = d->second.find(std::string_view(entries[i].name));
      if (it == d->second.end()) continue;
      ++matched;
      if (settled != nullptr && entries[i].type == DirEntry::Type::kRegular) {
        (*settled)[i] = ownsNothing(headOf(it->second), entries[i].identity, group);
      }
    }
  }
  {
    // Every record found listed: none to prune, the usual case. A record
    // that changed between slices only puts its pruning off to a later pass.
    std::lock_guard lock(mu_);
    auto d = dirs_.find(prefix);
    if (d == dirs_.end() || matched >= d->second.size()) return {};
  }
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const DirEntry& e : entries) names.push_back(e.name);
  return pruneDirectoryChanges(dir, names, listedAt);
}

void MemoryLedger::reconcileListing(const std::string& dir, const std::vector<DirEntry>& entries,
                                    std::chrono::steady_clock::time_point listedAt,
                                    std::int32_t group, std::vector<char>* settled) {
  reconcileListingChanges(dir, entries, listedAt, group, settled);
}

void MemoryLedger::pruneDirectory(const std::string& dir, const std::vector<std::string>& present,
                                  std::chrono::steady_clock::time_point listedAt) {
  pruneDirectoryChanges(dir, present, listedAt);
}

std::vector<MemoryLedger::Change> MemoryLedger::retainChanges(
    const std::function<bool(std::int32_t, std::int64_t)>& exists) {
  std::vector<Change> changes;
  std::lock_guard lock(mu_);
  for (auto d = dirs_.begin(); d != dirs_.end();) {
    for (auto it = d->second.begin(); it != d->second.end();) {
      Packed& p = it->second;
      if (!exists(p.group, -1)) {
        changes.push_back(Change{d->first + it->first, std::nullopt});
        auto gone = it++;
        eraseIn(d, gone);
        continue;
      }
      const bool keepsAll = std::all_of(p.rules.get(), p.rules.get() + p.ruleCount,
                                        [&](const PackedRule& s) { return exists(p.group, s.key); });
      if (!keepsAll) {
        LedgerRecord r = unpack(it->first, p);
        std::erase_if(r.rules, [&](const RuleState& s) { return !exists(r.group, s.key); });
        const std::string path = d->first + it->first;
        if (auto odd = oddHashes_.find(path); odd != oddHashes_.end()) r.hash = odd->second;
        const auto storedAt = p.storedAt;
        owed_ -= owedIn(p);
        dropRules(p);
        p = pack(it->first, r);
        p.storedAt = storedAt;
        owed_ += owedIn(p);
        changes.push_back(Change{path, std::move(r)});
      }
      ++it;
    }
    d = d->second.empty() ? dirs_.erase(d) : std::next(d);
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.path < b.path; });
  return changes;
}

void MemoryLedger::retain(const std::function<bool(std::int32_t, std::int64_t)>& exists) {
  retainChanges(exists);
}

std::vector<std::string> MemoryLedger::paths() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(records_);
    for (const auto& [dir, entries] : dirs_) {
      for (const auto& entry : entries) out.push_back(dir + entry.first);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t MemoryLedger::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::size_t MemoryLedger::owed() const {
  std::lock_guard lock(mu_);
  return owed_;
}

std::unique_ptr<Ledger> newMemoryLedger() { return std::make_unique<MemoryLedger>(); }

}  // namespace dravel
