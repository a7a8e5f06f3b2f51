#include "ledger/pg_connection.h"

namespace dravel::pg {

std::int64_t nsFromWall(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
WallTime wallFromNs(std::int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

const char* const kRecordColumns =
    "f.hash, f.handled, f.dev, f.ino, f.size, f.mtime_ns, f.ctime_ns, f.taken_at_ns, f.grp,"
    " r.rule_key, r.delivered_at_ns, r.target, r.failures, r.next_retry_ns,"
    " f.quarantined_from, r.last_error";

// Which rule rows lookups read as rule records. A row that delivered or
// failed is one. A row that only carries a claim is one while an instance
// holds it, live or not: the rule is owed (read as cleared, due at once), so
// the worker claims it and either passes it by while the holder's lease
// lasts or takes it over once the lease ran out. Read as no record, a
// claim whose holder died would look handled as soon as another rule of the
// file delivered, and nobody would ever take it over. A released claim
// with no outcome is no record: the rule looked and had nothing to do.
// A row's state is for the content it names; a claim taken ahead of the
// file's look names none, and counts for whatever content the file has.
const std::string kRuleRecord =
    "(r.hash = f.hash OR (r.hash = '' AND r.holder IS NOT NULL))"
    " AND (r.delivered_at_ns <> 0 OR r.failures <> 0 OR r.holder IS NOT NULL)";

// A record's rows in the order kRecordColumns gives them, from `row` on;
// returns the first row of the next path (`pathCol` >= 0 names it).
int readRecord(const Result& r, int row, int pathCol, LedgerRecord* out) {
  const int o = pathCol >= 0 ? 1 : 0;
  LedgerRecord rec;
  rec.hash = r.text(row, o + 0);
  rec.handled = r.boolean(row, o + 1);
  rec.identity.dev = static_cast<std::uint64_t>(r.integer(row, o + 2));
  rec.identity.ino = static_cast<std::uint64_t>(r.integer(row, o + 3));
  rec.identity.size = r.integer(row, o + 4);
  rec.identity.mtimeNs = r.integer(row, o + 5);
  rec.identity.ctimeNs = r.integer(row, o + 6);
  rec.takenAt = wallFromNs(r.integer(row, o + 7));
  rec.group = static_cast<std::int32_t>(r.integer(row, o + 8));
  rec.quarantinedFrom = r.text(row, o + 14);
  const std::string path = pathCol >= 0 ? r.text(row, pathCol) : std::string();
  for (; row < r.rows() && (pathCol < 0 || r.text(row, pathCol) == path); ++row) {
    if (r.null(row, o + 9)) continue;
    RuleState s;
    s.key = r.integer(row, o + 9);
    s.deliveredAt = wallFromNs(r.integer(row, o + 10));
    s.target = r.text(row, o + 11);
    s.failures = static_cast<std::int32_t>(r.integer(row, o + 12));
    s.nextRetry = wallFromNs(r.integer(row, o + 13));
    s.lastError = r.text(row, o + 15);
    rec.rules.push_back(std::move(s));
  }
  *out = std::move(rec);
  return row;
}

}  // namespace dravel::pg
