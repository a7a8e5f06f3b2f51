/*
 * Holds the parts of the ledger that do not depend on its store: condensing a record for the scan,
 * judging whether a fingerprint may be reused, and reconciling a directory listing with the
 * records. Reconciling looks up each listed file, then hands the hashed names to the store's
 * pruneDirectory.
 */
#include "ledger/ledger.h"

#include <algorithm>

#include "base/path_rules.h"

namespace dravel {

RecordHead headOf(const LedgerRecord& record) {
  RecordHead h;
  h.hashed = !record.hash.empty();
  h.handled = record.handled;
  h.identity = record.identity;
  h.takenAt = record.takenAt;
  h.group = record.group;
  for (const RuleState& r : record.rules) {
    // A cleared rule (`dravel redeliver`) is owed too.
    if (r.owed() || r.cleared()) h.owesAny = true;
  }
  return h;
}

// Both conditions must hold: the identity is unchanged, and the hash was taken at least a second
// after the change time. For a change at 10.0 s, a hash taken at 10.5 s is refused and one taken
// at 11.0 s accepted.
bool fingerprintFits(const FileIdentity& then, WallTime takenAt, const FileIdentity& now) {
  constexpr std::chrono::seconds kSettleTime{1};
  if (!(now == then)) return false;
  const WallTime changed{std::chrono::nanoseconds(then.ctimeNs)};
  return changed + kSettleTime <= takenAt;
}

bool LedgerRecord::fingerprintFits(const FileIdentity& now) const {
  return dravel::fingerprintFits(identity, takenAt, now);
}

// Returns a reference into one of its arguments, so both must outlive its use.
const FileIdentity& listedOrRecorded(const DirEntry& entry, const RecordHead& recorded) {
  return entry.looked ? entry.identity : recorded.identity;
}

const FileIdentity& listedOrRecorded(const DirEntry& entry, const LedgerRecord& recorded) {
  return entry.looked ? entry.identity : recorded.identity;
}

ListedNames::ListedNames(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) add(name);
  seal();
}

std::uint64_t ListedNames::hashOf(std::string_view name) {
  // FNV-1a: 64 bits on every target, where std::hash may give 32.
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : name) {
    // Without the cast a byte above 127 would be sign-extended where char is signed, and would
    // flip the hash's upper bits as well.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// contains() searches by halves and needs this order; a name added later calls for another seal().
void ListedNames::seal() { std::sort(hashes_.begin(), hashes_.end()); }

bool ListedNames::contains(std::string_view name) const {
  return std::binary_search(hashes_.begin(), hashes_.end(), hashOf(name));
}

std::size_t Ledger::settleListed(const std::string& dir, std::span<const DirEntry> entries,
                                 std::int32_t group, OwnsNothing ownsNothing,
                                 std::vector<char>* settled) {
  // Entries that are not regular files or have no record keep this 0, so they do not count as
  // settled.
  if (settled != nullptr) settled->assign(entries.size(), 0);
  std::size_t recorded = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type != DirEntry::Type::kRegular) continue;
    const std::optional<LedgerRecord> rec = lookup(joinPath(dir, entries[i].name));
    if (!rec) continue;
    ++recorded;
    if (settled != nullptr)
      (*settled)[i] = ownsNothing(headOf(*rec), listedOrRecorded(entries[i], *rec), group);
  }
  return recorded;
}

void Ledger::reconcileListing(const std::string& dir, const std::vector<DirEntry>& entries,
                              std::chrono::steady_clock::time_point listedAt, std::int32_t group,
                              OwnsNothing ownsNothing, std::vector<char>* settled) {
  // The listing is settled in full before pruning starts, because the names are an argument of the
  // call.
  pruneDirectory(dir, settleWhole(dir, entries, group, ownsNothing, settled), listedAt);
}

ListedNames Ledger::settleWhole(const std::string& dir, const std::vector<DirEntry>& entries,
                                std::int32_t group, OwnsNothing ownsNothing,
                                std::vector<char>* settled) {
  ListedNames present;
  present.recorded = settleListed(dir, entries, group, ownsNothing, settled);
  // Takes entries of every type, so a record is also kept while its name belongs to something
  // other than a regular file.
  for (const DirEntry& e : entries) present.add(e.name);
  present.seal();
  return present;
}

}  // namespace dravel
