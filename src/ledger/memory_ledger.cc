/*
 * Keeps ledger records in memory in a compact form: one table per directory, each with its names
 * in a single buffer and a hash index of record numbers. Storing a record splits its path, finds
 * or adds the name, releases the old rules and packs the new ones, sharing target directories
 * through a counted pool. What few records have (unusual fingerprints, error texts, quarantine
 * origins, command intents, missed listings) lives in side maps that must change together with the
 * record. A single mutex guards all of it, and the counts of records and owed rules are adjusted
 * with each change instead of being recounted.
 */
#include "ledger/memory_ledger.h"

#include <algorithm>
#include <cstring>

#include "base/path_rules.h"
#include "platform/md5_digest.h"

namespace dravel {

// A binary search, so `rules` must stay sorted by key; gives null when the record has no such
// rule.
const RuleState* LedgerRecord::rule(std::int64_t key) const {
  auto it = std::lower_bound(rules.begin(), rules.end(), key,
                             [](const RuleState& r, std::int64_t k) { return r.key < k; });
  return it != rules.end() && it->key == key ? &*it : nullptr;
}

// Inserts a missing rule at its sorted place, which keeps rule() working. The reference lasts only
// until the next insertion, which may move the rules.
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

// Splits an absolute path into its directory with the trailing separator
// (the key of the directory's table) and its name.
std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
  // "/in/f1" gives "/in/" and "f1"; a path without a separator gives an empty directory. Both are
  // views into `path`.
  std::size_t at = path.size();
  while (at > 0 && !isPathSeparator(path[at - 1])) --at;
  return {path.substr(0, at), path.substr(at)};
}

// Upper case is refused on purpose of the round trip: unpacking writes one spelling only, so a
// fingerprint spelled otherwise is kept as text instead.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool packHash(const std::string& hex, std::array<unsigned char, 16>* out) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits make a byte: "a3" gives 10 and 3, packed as 163. On a bad digit the bytes before
    // it are already written, so callers go by the result.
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

// A default WallTime becomes 0, which headOf takes as "not delivered" for a rule held in place.
std::int64_t nsOf(WallTime t) { return t.time_since_epoch().count(); }
WallTime wallOf(std::int64_t ns) { return WallTime(WallTime::duration(ns)); }

}  // namespace

// Ids are positions plus one, leaving 0 for the empty string, which is not counted. Any other id
// returned carries one use that a release must give back.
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
  // The entry is found by its text, so it goes before the text does.
  index_.erase(item.text);
  // Swapping gives the memory back, where clear() could keep it for an item that may long stay
  // free.
  std::string().swap(item.text);
  free_.push_back(id);
}

// The view must not be used after the last release of its id.
std::string_view MemoryLedger::Pool::text(std::uint32_t id) const {
  return id == 0 ? std::string_view{} : std::string_view(items_[id - 1].text);
}

namespace {

constexpr std::size_t kAbsent = std::string_view::npos;

std::size_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Index slots for `records` at a load of at most three quarters.
std::size_t slotsFor(std::size_t records) {
  // Doubling from 16 keeps the size a power of two, which the probe masks need. 12 records fit 16
  // slots (48 against 48); 13 need 32.
  std::size_t slots = 16;
  while (records * 4 > slots * 3) slots *= 2;
  return slots;
}

}  // namespace

// A record refers to its rules by a bare pointer, so the arrays still in use are freed here by
// hand; those dropped earlier have lost the flag.
MemoryLedger::Table::~Table() {
  for (auto& chunk : chunks_) {
    for (Packed& p : chunk) {
      if (p.has(Packed::kManyRules)) delete[] p.rules.many.rules;
    }
  }
}

// Linear probing. A slot holds a record's number plus one and 0 means free; the load limit kept by
// insert leaves free slots, so a search for an absent name ends.
std::size_t MemoryLedger::Table::findSlot(std::string_view name) const {
  if (index_.empty()) return kAbsent;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t s = hashOf(name) & mask;; s = (s + 1) & mask) {
    const std::uint32_t v = index_[s];
    if (v == 0) return kAbsent;
    if (nameOf(at(v - 1)) == name) return s;
  }
}

// Compares numbers, not names. Record `i` must be in the index, or the loop finds no end.
std::size_t MemoryLedger::Table::slotOf(std::size_t i) const {
  const std::size_t mask = index_.size() - 1;
  std::size_t s = hashOf(nameOf(at(i))) & mask;
  while (index_[s] != i + 1) s = (s + 1) & mask;
  return s;
}

// The number holds only until the next erase, which may give it to another record.
std::size_t MemoryLedger::Table::number(std::string_view name) const {
  const std::size_t s = findSlot(name);
  return s == kAbsent ? kAbsent : index_[s] - 1;
}

MemoryLedger::Packed* MemoryLedger::Table::find(std::string_view name) {
  const std::size_t s = findSlot(name);
  return s == kAbsent ? nullptr : &at(index_[s] - 1);
}

const MemoryLedger::Packed* MemoryLedger::Table::find(std::string_view name) const {
  const std::size_t s = findSlot(name);
  return s == kAbsent ? nullptr : &at(index_[s] - 1);
}

// `slots` must be a power of two larger than the number of records. Names in a table are distinct,
// so the first free slot will do without comparing them.
void MemoryLedger::Table::rebuildIndex(std::size_t slots) {
  index_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < size_; ++i) {
    std::size_t s = hashOf(nameOf(at(i))) & mask;
    while (index_[s] != 0) s = (s + 1) & mask;
    index_[s] = static_cast<std::uint32_t>(i + 1);
  }
}

// Gives the record and whether it is new. An existing one comes back untouched; a new one has only
// its name set and the caller fills in the rest. The pointer lasts until the next insert or erase,
// as a growing chunk moves its records.
std::pair<MemoryLedger::Packed*, bool> MemoryLedger::Table::insert(std::string_view name) {
  if (const std::size_t s = findSlot(name); s != kAbsent) {
    return {&at(index_[s] - 1), false};
  }
  // Counts the record about to be added. An empty index fails the test too (4 against 0), so the
  // first insert creates it.
  if ((size_ + 1) * 4 > index_.size() * 3) rebuildIndex(slotsFor(size_ + 1));
  if (chunks_.empty() || chunks_.back().size() == kChunk) {
    chunks_.emplace_back();
    // The first chunk grows with a small directory; later ones are whole.
    if (chunks_.size() > 1) chunks_.back().reserve(kChunk);
  }
  std::vector<Packed>& chunk = chunks_.back();
  // Only the first chunk gets here: its capacity goes 4, 8, 16 and so on up to kChunk.
  if (chunk.size() == chunk.capacity()) {
    chunk.reserve(std::min(kChunk, std::max<std::size_t>(4, chunk.capacity() * 2)));
  }
  Packed& p = chunk.emplace_back();
  // An offset, not a pointer, because names_ may move when it grows.
  p.nameAt = static_cast<std::uint32_t>(names_.size());
  p.nameSize = static_cast<std::uint16_t>(name.size());
  names_.append(name);
  const std::size_t mask = index_.size() - 1;
  std::size_t s = hashOf(name) & mask;
  while (index_[s] != 0) s = (s + 1) & mask;
  // The raised size is the new record's number plus one, just what a slot holds.
  index_[s] = static_cast<std::uint32_t>(++size_);
  return {&p, true};
}

// The rules must have been dropped before. The last record takes number `i` to keep the numbers
// dense, so a loop that erases looks at `i` again.
void MemoryLedger::Table::eraseAt(std::size_t i) {
  // Backward-shift deletion: later slots of the same probe run move up, so
  // no lookup ever stops early at the freed slot.
  const std::size_t mask = index_.size() - 1;
  std::size_t hole = slotOf(i);
  for (std::size_t j = (hole + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = hashOf(nameOf(at(index_[j] - 1))) & mask;
    // A record stays if its home lies after the hole and no later than j, going round the end.
    // With the hole at 3 and j at 5, home 4 stays while homes 2 and 3 move. With the hole at 14
    // and j at 1, homes 15, 0 and 1 stay.
    const bool reachable = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!reachable) {
      index_[hole] = index_[j];
      hole = j;
    }
  }
  index_[hole] = 0;
  // Read before the last record is copied over this one.
  deadNameBytes_ += at(i).nameSize;
  const std::size_t last = size_ - 1;
  if (i != last) {
    // Finding this slot reads the last record's name and number, so it comes before that record is
    // popped.
    index_[slotOf(last)] = static_cast<std::uint32_t>(i + 1);
    at(i) = at(last);
  }
  chunks_.back().pop_back();
  if (chunks_.back().empty()) chunks_.pop_back();
  --size_;
  // Erasing leaves names in the buffer. They are squeezed out once they exceed both 4096 bytes and
  // half of it, so the copying is spread over many erasures.
  if (deadNameBytes_ > 4096 && deadNameBytes_ * 2 > names_.size()) compactNames();
}

// The index needs no change, since numbers and names stay the same, but views of names taken
// earlier become invalid.
void MemoryLedger::Table::compactNames() {
  std::string kept;
  kept.reserve(names_.size() - deadNameBytes_);
  for (std::size_t i = 0; i < size_; ++i) {
    Packed& p = at(i);
    // Taken before nameAt changes, as it is found through the old offset.
    const std::string_view name = nameOf(p);
    p.nameAt = static_cast<std::uint32_t>(kept.size());
    kept.append(name);
  }
  names_.swap(kept);
  deadNameBytes_ = 0;
}

// For use after many erasures; it may invalidate views of names. 15 records in 128 slots (120
// against 128) go down to 32 slots. Names are compacted at a quarter dead here, sooner than in
// eraseAt.
void MemoryLedger::Table::shrink() {
  if (index_.size() > 64 && size_ * 8 < index_.size()) rebuildIndex(slotsFor(size_));
  if (deadNameBytes_ > 0 && deadNameBytes_ * 4 > names_.size()) compactNames();
}

// REQUIRES: mu_ held. Keys end in a separator, so "/in" is looked up as "/in/". Gives end() when
// the directory has no records.
MemoryLedger::Tables::iterator MemoryLedger::tableOf(const std::string& dir) {
  if (!dir.empty() && isPathSeparator(dir.back())) return dirs_.find(dir);  // a root
  // Paths the service makes end in the native separator; others may hold
  // the other one Windows takes.
  std::string key = dir + pathSeparator();
  auto d = dirs_.find(key);
  if (d == dirs_.end() && pathSeparator() != '/') {
    key.back() = '/';
    d = dirs_.find(key);
  }
  return d;
}

MemoryLedger::MemoryLedger() = default;
MemoryLedger::~MemoryLedger() = default;

// Overwrites all but the name and storedAt. It does not release what `p` held, so dropRules comes
// first for a record in use. Error texts, the quarantine origin and a fingerprint that does not
// pack are left to the caller.
void MemoryLedger::pack(std::string_view name, const LedgerRecord& r, Packed* p) {
  p->md5 = {};
  p->flags = 0;
  if (!r.hash.empty() && packHash(r.hash, &p->md5)) p->flags |= Packed::kHasHash;
  if (r.handled) p->flags |= Packed::kHandled;
  p->identity = r.identity;
  p->takenNs = nsOf(r.takenAt);
  p->group = r.group;
  p->rules.one = Packed::One{0, 0};
  p->targetDir = 0;
  // Split after the last '/', so a target's directory is shared; a target
  // without one (a command) is kept whole as its rest.
  auto split = [](const std::string& target) {
    const std::size_t slash = target.rfind('/');
    const std::string_view dir = slash == std::string::npos
                                     ? std::string_view{}
                                     : std::string_view(target).substr(0, slash + 1);
    return std::pair{dir, std::string_view(target).substr(dir.size())};
  };
  if (r.rules.empty()) return;
  if (r.rules.size() == 1) {
    const RuleState& s = r.rules[0];
    const auto [dir, rest] = split(s.target);
    // The usual copy, move or upload: delivered under the source's own name.
    if (s.failures == 0 && s.nextRetry == WallTime{} &&
        (s.target.empty() || (!dir.empty() && rest == name))) {
      // For "f1" delivered to "/out/f1", only the key, the time and the id of "/out/" are kept. An
      // error text does not prevent this form, as it is kept in the notes.
      p->flags |= Packed::kOneRule;
      p->rules.one = Packed::One{s.key, nsOf(s.deliveredAt)};
      p->targetDir = targets_.acquire(dir);
      return;
    }
  }
  // Belongs to the record until dropRules or the table's destructor frees it.
  auto* rules = new PackedRule[r.rules.size()];
  p->flags |= Packed::kManyRules;
  p->rules.many = Packed::Many{rules, static_cast<std::uint32_t>(r.rules.size())};
  for (std::size_t i = 0; i < r.rules.size(); ++i) {
    const RuleState& s = r.rules[i];
    PackedRule& q = rules[i];
    q.key = s.key;
    q.deliveredNs = nsOf(s.deliveredAt);
    q.nextRetryNs = nsOf(s.nextRetry);
    q.failures = s.failures;
    const auto [dir, rest] = split(s.target);
    q.targetDir = targets_.acquire(dir);
    // Needs a directory: a target "f1" without one, for the file "f1", is written out, because no
    // directory and no rest together mean an empty target.
    const bool restIsName = !dir.empty() && rest == name;
    if (!s.target.empty() && !restIsName) {
      // The closing zero is the only mark of the length; targetOf measures with strlen.
      q.targetRest = std::make_unique_for_overwrite<char[]>(rest.size() + 1);
      std::memcpy(q.targetRest.get(), rest.data(), rest.size());
      q.targetRest[rest.size()] = '\0';
    }
  }
}

// Gives back only what pack kept. Callers that need the whole record add the odd fingerprint and
// the notes themselves.
LedgerRecord MemoryLedger::unpack(std::string_view name, const Packed& p) const {
  LedgerRecord r;
  if (p.has(Packed::kHasHash)) r.hash = unpackHash(p.md5);
  r.handled = p.has(Packed::kHandled);
  r.identity = p.identity;
  r.takenAt = wallOf(p.takenNs);
  r.group = p.group;
  auto targetOf = [&](std::uint32_t targetDir, const char* rest) {
    const std::string_view dir = targets_.text(targetDir);
    std::string target;
    // A stored rest completes the directory, or is the whole target; without one the file's own
    // name does; with neither the target is empty.
    if (rest != nullptr) {
      target.reserve(dir.size() + std::strlen(rest));
      target.append(dir).append(rest);
    } else if (!dir.empty()) {
      target.reserve(dir.size() + name.size());
      target.append(dir).append(name);
    }
    return target;
  };
  if (p.has(Packed::kOneRule)) {
    // Failures and the next retry keep their defaults, the only values with which pack chooses
    // this form.
    RuleState& s = r.rules.emplace_back();
    s.key = p.rules.one.key;
    s.deliveredAt = wallOf(p.rules.one.deliveredNs);
    s.target = targetOf(p.targetDir, nullptr);
  } else if (p.has(Packed::kManyRules)) {
    r.rules.resize(p.rules.many.count);
    for (std::size_t i = 0; i < p.rules.many.count; ++i) {
      const PackedRule& q = p.rules.many.rules[i];
      RuleState& s = r.rules[i];
      s.key = q.key;
      s.deliveredAt = wallOf(q.deliveredNs);
      s.nextRetry = wallOf(q.nextRetryNs);
      s.failures = q.failures;
      s.target = targetOf(q.targetDir, q.targetRest.get());
    }
  }
  return r;
}

// Gives back the pool uses before freeing the array that lists them, then clears the flags so that
// nothing is released twice. Callers take the record's share off owed_ first, as it can't be
// counted afterwards.
void MemoryLedger::dropRules(Packed& p) {
  if (p.has(Packed::kOneRule)) targets_.release(p.targetDir);
  if (p.has(Packed::kManyRules)) {
    for (const PackedRule& q : manyOf(p)) targets_.release(q.targetDir);
    delete[] p.rules.many.rules;
  }
  p.flags &= static_cast<std::uint8_t>(~(Packed::kOneRule | Packed::kManyRules));
  p.rules.one = Packed::One{0, 0};
  p.targetDir = 0;
}

// Runs after pack, which clears the flags. A record without notes also loses those of its earlier
// version.
void MemoryLedger::keepNotes(const std::string& path, const LedgerRecord& r, Packed* p) {
  Notes notes;
  notes.quarantinedFrom = r.quarantinedFrom;
  for (const RuleState& s : r.rules) {
    if (!s.lastError.empty()) notes.errors.emplace_back(s.key, s.lastError);
  }
  if (notes.quarantinedFrom.empty() && notes.errors.empty()) {
    if (!notes_.empty()) notes_.erase(path);
    return;
  }
  notes_[path] = std::move(notes);
  p->flags |= Packed::kHasNotes;
}

void MemoryLedger::addNotes(const std::string& path, const Packed& p, LedgerRecord* r) const {
  if (!p.has(Packed::kHasNotes)) return;
  auto it = notes_.find(path);
  if (it == notes_.end()) return;
  r->quarantinedFrom = it->second.quarantinedFrom;
  for (const auto& [key, text] : it->second.errors) {
    // Matched by key, so a text whose rule is no longer in the record is passed over.
    for (RuleState& s : r->rules) {
      if (s.key == key) s.lastError = text;
    }
  }
}

// Empty for a record with no rules or with one held in place, so callers must treat the latter
// apart where it matters.
std::span<const MemoryLedger::PackedRule> MemoryLedger::manyOf(const Packed& p) {
  if (!p.has(Packed::kManyRules)) return {};
  return {p.rules.many.rules, p.rules.many.count};
}

// Taken off owed_ before a record's rules change and added again after, which keeps the total
// exact.
std::size_t MemoryLedger::owedIn(const Packed& p) {
  // A rule held in place owes nothing.
  const auto rules = manyOf(p);
  return static_cast<std::size_t>(std::count_if(
      rules.begin(), rules.end(), [](const PackedRule& s) { return s.failures > 0; }));
}

std::optional<LedgerRecord> MemoryLedger::lookup(const std::string& path) const {
  const auto [dir, name] = splitPath(path);
  std::lock_guard lock(mu_);
  auto d = dirs_.find(dir);
  if (d == dirs_.end()) return std::nullopt;
  const Packed* p = d->second.find(name);
  if (p == nullptr) return std::nullopt;
  LedgerRecord r = unpack(name, *p);
  // A missing flag means either no fingerprint or one kept aside as text.
  if (!p->has(Packed::kHasHash)) {
    if (auto odd = oddHashes_.find(path); odd != oddHashes_.end()) r.hash = odd->second;
  }
  addNotes(path, *p, &r);
  return r;
}

// The one way in for stored and loaded records. `at` decides whether a listing may prune the
// record: one stored after the listing began is spared. Returns whether an intent ended.
bool MemoryLedger::put(const std::string& path, LedgerRecord record,
                       std::chrono::steady_clock::time_point at, bool endsIntents) {
  const auto [dir, name] = splitPath(path);
  std::lock_guard lock(mu_);
  auto d = dirs_.find(dir);
  if (d == dirs_.end()) d = dirs_.try_emplace(std::string(dir)).first;
  auto [p, added] = d->second.insert(name);
  bool ended = false;
  if (endsIntents && intents_.has(path)) {
    // The outcome of a rule ends its command's intent.
    const std::optional<LedgerRecord> before =
        added ? std::nullopt : std::optional<LedgerRecord>(unpack(name, *p));
    // Compared while the old record is still whole; dropRules and pack below overwrite it.
    ended = intents_.endChanged(path, before ? &*before : nullptr, record);
  }
  if (added) {
    ++records_;
  } else {
    owed_ -= owedIn(*p);
    dropRules(*p);
  }
  pack(name, record, p);
  keepNotes(path, record, p);
  p->storedAt = at;
  // A file stored again is not missing, whatever listings said before.
  if (!missing_.empty()) {
    if (auto m = missing_.find(d->first); m != missing_.end()) m->second.erase(std::string(name));
  }
  owed_ += owedIn(*p);
  if (!p->has(Packed::kHasHash) && !record.hash.empty()) {
    // Moved only now, after pack and keepNotes have read the record.
    oddHashes_[path] = std::move(record.hash);
  } else if (!oddHashes_.empty()) {
    oddHashes_.erase(path);
  }
  return ended;
}

void MemoryLedger::store(const std::string& path, LedgerRecord record) {
  put(path, std::move(record), std::chrono::steady_clock::now(), true);
}

bool MemoryLedger::storeEndingIntents(const std::string& path, LedgerRecord record) {
  return put(path, std::move(record), std::chrono::steady_clock::now(), true);
}

// The zero time lets any later listing prune the record. Loading is no new outcome, so it ends no
// intent.
void MemoryLedger::load(const std::string& path, LedgerRecord record) {
  put(path, std::move(record), {}, false);
}

std::vector<CommandIntent> MemoryLedger::intents(const std::string& path) const {
  std::lock_guard lock(mu_);
  return intents_.of(path);
}

Error MemoryLedger::recordIntent(const std::string& path, CommandIntent intent) {
  loadIntent(path, std::move(intent));
  return Error();
}

void MemoryLedger::noteIntent(const std::string& path, CommandIntent intent) {
  loadIntent(path, std::move(intent));
}

// An intent needs no record of its path, and none is made for it.
void MemoryLedger::loadIntent(const std::string& path, CommandIntent intent) {
  std::lock_guard lock(mu_);
  intents_.put(path, std::move(intent));
}

bool MemoryLedger::endIntents(const std::string& path, std::optional<std::int64_t> rule) {
  std::lock_guard lock(mu_);
  return intents_.end(path, rule);
}

bool MemoryLedger::anyIntents() const {
  std::lock_guard lock(mu_);
  return !intents_.empty();
}

// REQUIRES: mu_ held. The side maps are cleared by full path while the name can still be read;
// eraseAt comes last, as it may move names and renumber the last record. A table left empty is the
// caller's to remove.
void MemoryLedger::eraseIn(Tables::iterator dir, std::size_t i) {
  Packed& p = dir->second.at(i);
  owed_ -= owedIn(p);
  dropRules(p);
  if (!oddHashes_.empty()) oddHashes_.erase(dir->first + std::string(dir->second.nameOf(p)));
  if (p.has(Packed::kHasNotes)) notes_.erase(dir->first + std::string(dir->second.nameOf(p)));
  // A record that goes takes its commands' intents along.
  if (!intents_.empty()) intents_.end(dir->first + std::string(dir->second.nameOf(p)));
  dir->second.eraseAt(i);
  --records_;
}

void MemoryLedger::erase(const std::string& path) {
  const auto [dir, name] = splitPath(path);
  std::lock_guard lock(mu_);
  // A command may have begun on a file that has no record yet.
  if (!intents_.empty()) intents_.end(path);
  auto d = dirs_.find(dir);
  if (d == dirs_.end()) return;
  const std::size_t i = d->second.number(name);
  if (i == kAbsent) return;
  eraseIn(d, i);
  if (d->second.empty()) {
    // Before the table goes, since the key is read from it.
    missing_.erase(d->first);
    dirs_.erase(d);
  }
}

// A record goes only if it was stored before the listing began, is not among the names present and
// has used up its grace. The removals are returned sorted by path.
std::vector<MemoryLedger::Change> MemoryLedger::pruneDirectoryChanges(
    const std::string& dir, const ListedNames& present,
    std::chrono::steady_clock::time_point listedAt, const PruneGrace& grace) {
  std::vector<Change> removed;
  std::lock_guard lock(mu_);
  auto d = tableOf(dir);
  if (d == dirs_.end()) return removed;
  Table& table = d->second;
  auto wasMissing = missing_.find(d->first);
  // Every record found listed: none to prune, the usual case. A record that
  // changed while the listing went on only puts its pruning off to a later
  // pass.
  if (present.recorded >= table.size()) {
    if (wasMissing != missing_.end()) missing_.erase(wasMissing);
    return removed;
  }
  // Only the files this listing missed stay noted: one listed again starts
  // its grace anew when it goes.
  std::unordered_map<std::string, Missing> stillMissing;
  for (std::size_t i = 0; i < table.size();) {
    const Packed& p = table.at(i);
    const std::string_view name = table.nameOf(p);
    // A file stored since the listing began may be absent just because the directory was read too
    // early.
    if (p.storedAt >= listedAt || present.contains(name)) {
      ++i;
      continue;
    }
    std::string key(name);
    // Carries on from what earlier listings noted; a first miss starts with a fresh one.
    Missing missing;
    if (wasMissing != missing_.end()) {
      if (auto m = wasMissing->second.find(key); m != wasMissing->second.end()) missing = m->second;
    }
    if (!missedAgain(missing, grace, listedAt)) {
      stillMissing.emplace(std::move(key), missing);
      ++i;
      continue;
    }
    removed.push_back(Change{d->first + key, std::nullopt});
    eraseIn(d, i);  // the last record now has number i
  }
  if (stillMissing.empty()) {
    if (wasMissing != missing_.end()) missing_.erase(wasMissing);
  } else if (wasMissing != missing_.end()) {
    wasMissing->second = std::move(stillMissing);
  } else {
    missing_.emplace(d->first, std::move(stillMissing));
  }
  // A name still noted as missing still has its record, so an empty table leaves nothing in
  // missing_.
  if (table.empty()) {
    dirs_.erase(d);
  } else {
    table.shrink();
  }
  std::sort(removed.begin(), removed.end(),
            [](const Change& a, const Change& b) { return a.path < b.path; });
  return removed;
}

// Reads the packed form directly, without building the strings of a full record, as it runs for
// each regular file listed that has a record.
RecordHead MemoryLedger::headOf(const Packed& p) {
  RecordHead h;
  // A fingerprint kept aside (not 32 hex digits) is left to the worker.
  h.hashed = p.has(Packed::kHasHash);
  h.handled = p.has(Packed::kHandled);
  h.identity = p.identity;
  h.takenAt = wallOf(p.takenNs);
  h.group = p.group;
  if (p.has(Packed::kOneRule)) {
    h.owesAny = p.rules.one.deliveredNs == 0;  // cleared
    return h;
  }
  for (const PackedRule& q : manyOf(p)) {
    RuleState s;  // without its target, which the test does not need
    s.deliveredAt = wallOf(q.deliveredNs);
    s.failures = q.failures;
    // Asks RuleState's own tests, so packed and full records agree on what is owed.
    if (s.owed() || s.cleared()) {
      h.owesAny = true;
      break;
    }
  }
  return h;
}

// Returns how many entries have a record, whatever their type, but settles only regular files:
// three recorded entries of which one is a directory count 3, and the directory's flag stays 0.
// With `settled` null it only counts.
std::size_t MemoryLedger::settleListed(const std::string& dir, std::span<const DirEntry> entries,
                                       std::int32_t group, OwnsNothing ownsNothing,
                                       std::vector<char>* settled) {
  if (settled != nullptr) settled->assign(entries.size(), 0);
  // The lock is let go between slices, so workers storing records are not
  // held up by a large directory.
  constexpr std::size_t kSlice = 1024;
  std::size_t recorded = 0;
  for (std::size_t begin = 0; begin < entries.size(); begin += kSlice) {
    std::lock_guard lock(mu_);
    // Looked up anew for each slice, because the table may have been removed while the lock was
    // free. The entries not reached then stay unsettled.
    auto d = tableOf(dir);
    if (d == dirs_.end()) return recorded;
    const std::size_t end = std::min(entries.size(), begin + kSlice);
    for (std::size_t i = begin; i < end; ++i) {
      const Packed* p = d->second.find(entries[i].name);
      if (p == nullptr) continue;
      ++recorded;
      if (settled != nullptr && entries[i].type == DirEntry::Type::kRegular) {
        const RecordHead head = headOf(*p);
        (*settled)[i] = ownsNothing(head, listedOrRecorded(entries[i], head), group);
      }
    }
  }
  return recorded;
}

std::vector<MemoryLedger::Change> MemoryLedger::reconcileListingChanges(
    const std::string& dir, const std::vector<DirEntry>& entries,
    std::chrono::steady_clock::time_point listedAt, std::int32_t group, OwnsNothing ownsNothing,
    std::vector<char>* settled) {
  // Settling finishes first, since its result tells the pruning which names are present.
  return pruneDirectoryChanges(dir, settleWhole(dir, entries, group, ownsNothing, settled),
                               listedAt);
}

void MemoryLedger::pruneDirectory(const std::string& dir, const ListedNames& present,
                                  std::chrono::steady_clock::time_point listedAt,
                                  const PruneGrace& grace) {
  pruneDirectoryChanges(dir, present, listedAt, grace);
}

// `exists` runs with mu_ held. A record goes with its group; in a group that stays, it loses only
// the rules that are gone and is kept even with none left. Returns both kinds of change, sorted by
// path.
std::vector<MemoryLedger::Change> MemoryLedger::retainChanges(
    const std::function<bool(std::int32_t, std::int64_t)>& exists) {
  std::vector<Change> changes;
  std::lock_guard lock(mu_);
  for (auto d = dirs_.begin(); d != dirs_.end();) {
    Table& table = d->second;
    for (std::size_t i = 0; i < table.size();) {
      Packed& p = table.at(i);
      const std::string_view name = table.nameOf(p);
      // The key -1 asks about the group itself.
      if (!exists(p.group, -1)) {
        changes.push_back(Change{d->first + std::string(name), std::nullopt});
        eraseIn(d, i);  // the last record now has number i
        continue;
      }
      const auto many = manyOf(p);
      const bool keepsAll = p.has(Packed::kOneRule)
                                ? exists(p.group, p.rules.one.key)
                                : std::all_of(many.begin(), many.end(), [&](const PackedRule& s) {
                                    return exists(p.group, s.key);
                                  });
      if (!keepsAll) {
        LedgerRecord r = unpack(name, p);
        std::erase_if(r.rules, [&](const RuleState& s) { return !exists(r.group, s.key); });
        const std::string path = d->first + std::string(name);
        // The change returned carries the whole record, so what pack left out is added back. The
        // entry in oddHashes_ stays valid, as the path is the same.
        if (auto odd = oddHashes_.find(path); odd != oddHashes_.end()) r.hash = odd->second;
        addNotes(path, p, &r);
        owed_ -= owedIn(p);
        dropRules(p);
        pack(name, r, &p);  // keeps the name and when it was stored
        // Sets the flag that pack cleared and lets go of the error texts of removed rules.
        keepNotes(path, r, &p);
        owed_ += owedIn(p);
        changes.push_back(Change{path, std::move(r)});
      }
      ++i;
    }
    // Done while the table still exists, as its key is needed.
    if (d->second.empty()) missing_.erase(d->first);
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
    for (const auto& [dir, table] : dirs_) {
      for (std::size_t i = 0; i < table.size(); ++i) {
        out.push_back(dir + std::string(table.nameOf(table.at(i))));
      }
    }
  }
  // Sorted after the lock is released, on the copies.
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

// Gives up to `limit` records in table order, so a caller can't rely on which ones a small limit
// leaves out.
std::vector<Ledger::Attention> MemoryLedger::needingAttention(std::size_t limit) const {
  std::vector<Attention> out;
  std::lock_guard lock(mu_);
  for (const auto& [dir, table] : dirs_) {
    for (std::size_t i = 0; i < table.size() && out.size() < limit; ++i) {
      const Packed& p = table.at(i);
      const std::string_view name = table.nameOf(p);
      std::string path = dir + std::string(name);
      const auto notes = p.has(Packed::kHasNotes) ? notes_.find(path) : notes_.end();
      // A quarantined file is included even when its rules owe nothing.
      const bool quarantined = notes != notes_.end() && !notes->second.quarantinedFrom.empty();
      if (!headOf(p).owesAny && !quarantined) continue;
      LedgerRecord r = unpack(name, p);
      addNotes(path, p, &r);
      if (auto odd = oddHashes_.find(path); odd != oddHashes_.end()) r.hash = odd->second;
      out.push_back(Attention{std::move(path), std::move(r)});
    }
  }
  return out;
}

std::unique_ptr<Ledger> newMemoryLedger() { return std::make_unique<MemoryLedger>(); }

std::unique_ptr<Ledger> newMemoryLedger(HistoryLimits history) {
  auto l = std::make_unique<MemoryLedger>();
  // A maximum age of zero means that no history is kept at all.
  if (history.maxAge.count() != 0) l->keepHistory(newMemoryHistory(history));
  return l;
}

}  // namespace dravel
