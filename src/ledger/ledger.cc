#include "ledger/ledger.h"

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

bool fingerprintFits(const FileIdentity& then, WallTime takenAt, const FileIdentity& now) {
  constexpr std::chrono::seconds kSettleTime{1};
  if (!(now == then)) return false;
  const WallTime changed{std::chrono::nanoseconds(then.ctimeNs)};
  return changed + kSettleTime <= takenAt;
}

bool LedgerRecord::fingerprintFits(const FileIdentity& now) const {
  return dravel::fingerprintFits(identity, takenAt, now);
}

bool ownsNothing(const RecordHead& recorded, const FileIdentity& listed, std::int32_t group) {
  if (!recorded.hashed || !recorded.handled) return false;
  if (!fingerprintFits(recorded.identity, recorded.takenAt, listed)) return false;
  if (recorded.group != group) return true;  // another group's rule records
  return !recorded.owesAny;
}

void Ledger::reconcileListing(const std::string& dir, const std::vector<DirEntry>& entries,
                              std::chrono::steady_clock::time_point listedAt, std::int32_t group,
                              std::vector<char>* settled) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const DirEntry& e : entries) names.push_back(e.name);
  pruneDirectory(dir, names, listedAt);
  if (settled == nullptr) return;
  settled->assign(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type != DirEntry::Type::kRegular) continue;
    const std::optional<LedgerRecord> rec = lookup(joinPath(dir, entries[i].name));
    (*settled)[i] = rec && ownsNothing(*rec, entries[i].identity, group);
  }
}

}  // namespace dravel
