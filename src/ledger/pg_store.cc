// The ledger a fleet of instances shares in a PostgreSQL database: the
// store's connections and SQL. Like the SQLite ledger's, every record this
// instance knows is held in memory above it (stored_ledger.h); a path it
// does not know is read from the database (another instance may have
// handled it). Changes are written behind by one writer thread, everything
// queued in one statement: whatever gathered while the last statement ran
// goes in the next one (group commit), at most one per commit interval. Claims and the
// heartbeat are pg_claims.h's.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ledger/ledger.h"
#include "ledger/ledger_store.h"
#include "ledger/memory_ledger.h"
#include "ledger/pg_claims.h"
#include "ledger/pg_connection.h"
#include "ledger/pg_history.h"
#include "ledger/stored_ledger.h"
#include "logging/logger.h"
#include "metrics/fleet_view.h"
#include "metrics/service_metrics.h"

namespace dravel {
namespace {

using pg::Connection;
using pg::FleetClaims;
using pg::kRecordColumns;
using pg::kRetryFirst;
using pg::kRetryMax;
using pg::kRuleRecord;
using pg::nsFromWall;
using pg::readRecord;
using pg::Result;
using SteadyClock = std::chrono::steady_clock;

// One statement per batch: what it erases, prunes, stores and releases are
// different paths (the queue holds one entry per path). Its CTEs, then the
// history's, then its answer (kWriteSql).
const char* const kWriteCtes =
    "WITH b AS (SELECT * FROM jsonb_to_recordset($1::jsonb) AS x("
    "  p text, e boolean, pr double precision, h text, hd boolean, dev bigint, ino bigint,"
    "  sz bigint, mt bigint, ct bigint, ta bigint, g integer, qf text, rules jsonb, rel jsonb,"
    "  owe jsonb, ic boolean, ins jsonb, st jsonb)),"
    // A path's command intents, as this instance's memory holds them: those
    // that ended go, the others are put in (different rows of one table).
    " del_i AS (DELETE FROM dravel_intents i USING b WHERE b.ic AND i.path = b.p"
    "  AND NOT EXISTS (SELECT 1 FROM jsonb_to_recordset(b.ins) AS x(k bigint) WHERE x.k = "
    "i.rule_key)),"
    " ins_i AS (INSERT INTO dravel_intents AS i (path, rule_key, since_ns, hash, held, pgid,"
    "   pg_started, pg_boot)"
    "  SELECT b.p, x.k, x.s, x.h, x.hd, x.pg, x.ps, x.pb FROM b CROSS JOIN LATERAL"
    "  jsonb_to_recordset(b.ins) AS x(k bigint, s bigint, h text, hd boolean, pg bigint,"
    "   ps bigint, pb text) WHERE b.ic"
    "  ON CONFLICT (path, rule_key) DO UPDATE SET since_ns = excluded.since_ns,"
    "   hash = excluded.hash, held = excluded.held, pgid = excluded.pgid,"
    "   pg_started = excluded.pg_started, pg_boot = excluded.pg_boot),"
    // LATERAL ... LIMIT keeps this a look-up by key per queued path; as a
    // join the planner scans the whole table.
    " gone AS (SELECT f.path FROM b CROSS JOIN LATERAL (SELECT f.path FROM dravel_files f"
    "  WHERE f.path = b.p AND (b.e OR (b.pr IS NOT NULL"
    "   AND f.stored_at < now() - make_interval(secs => b.pr)"
    "   AND NOT EXISTS (SELECT 1 FROM dravel_rules l WHERE l.path = f.path"
    "    AND l.holder IS NOT NULL AND l.lease_until > now())))"
    "  LIMIT 1) f WHERE b.e OR b.pr IS NOT NULL),"
    " del_r AS (DELETE FROM dravel_rules r WHERE r.path = ANY (ARRAY(SELECT path FROM gone))),"
    " del_f AS (DELETE FROM dravel_files f WHERE f.path = ANY (ARRAY(SELECT path FROM gone))),"
    " up_f AS (INSERT INTO dravel_files AS f (path, hash, handled, dev, ino, size, mtime_ns,"
    "   ctime_ns, taken_at_ns, grp, quarantined_from, stored_at)"
    "  SELECT p, h, hd, dev, ino, sz, mt, ct, ta, g, coalesce(qf, ''), now() FROM b"
    "  WHERE h IS NOT NULL"
    "  ON CONFLICT (path) DO UPDATE SET"
    "   handled = CASE WHEN f.hash = excluded.hash THEN f.handled OR excluded.handled"
    "    ELSE excluded.handled END,"
    "   hash = excluded.hash, dev = excluded.dev, ino = excluded.ino, size = excluded.size,"
    "   mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns,"
    "   taken_at_ns = excluded.taken_at_ns, grp = excluded.grp,"
    "   quarantined_from = excluded.quarantined_from, stored_at = now()),"
    " rw AS (SELECT b.p, b.h, x.k, x.da, x.t, x.f, x.nr, x.le FROM b CROSS JOIN LATERAL"
    "  jsonb_to_recordset(b.rules) AS x(k bigint, da bigint, t text, f integer, nr bigint,"
    "   le text)"
    "  WHERE b.h IS NOT NULL AND b.rules IS NOT NULL),"
    " up_r AS (INSERT INTO dravel_rules AS r (path, rule_key, hash, delivered_at_ns, target,"
    "   failures, next_retry_ns, delivered_by, last_error)"
    "  SELECT p, k, h, da, t, f, nr, CASE WHEN da <> 0 AND f = 0 THEN $2 END,"
    "   coalesce(le, '') FROM rw"
    "  ON CONFLICT (path, rule_key) DO UPDATE SET hash = excluded.hash,"
    "   delivered_at_ns = excluded.delivered_at_ns, target = excluded.target,"
    "   failures = excluded.failures, next_retry_ns = excluded.next_retry_ns,"
    "   last_error = excluded.last_error,"
    "   delivered_by = coalesce(excluded.delivered_by, r.delivered_by),"
    "   holder = CASE WHEN r.holder = $2 THEN NULL ELSE r.holder END,"
    "   lease_until = CASE WHEN r.holder = $2 THEN NULL ELSE r.lease_until END"
    // An outcome goes in while this instance holds the claim. Lost to another
    // instance (the lease ran out), it goes in only where that claim ran out
    // too or was released, for the same content, and never replaces a
    // delivery by anything but a delivery.
    "  WHERE r.holder = $2 OR (r.hash = excluded.hash"
    "   AND (r.holder IS NULL OR r.lease_until < now())"
    "   AND NOT (r.delivered_at_ns <> 0 AND r.failures = 0"
    "    AND NOT (excluded.delivered_at_ns <> 0 AND excluded.failures = 0)))"
    "  RETURNING r.path, r.rule_key, r.delivered_at_ns <> 0 AND r.failures = 0 AS done),"
    // A released claim names the content it was granted for (st), as a
    // claim of that content would have; one taken ahead that no worker
    // asked for leaves no row where it made one.
    " rel AS (UPDATE dravel_rules r SET holder = NULL, lease_until = NULL,"
    "   hash = coalesce(b.st ->> k.key, r.hash),"
    "   delivered_at_ns = CASE WHEN coalesce(b.st ->> k.key, r.hash) = r.hash"
    "    THEN r.delivered_at_ns ELSE 0 END,"
    "   target = CASE WHEN coalesce(b.st ->> k.key, r.hash) = r.hash THEN r.target ELSE '' END,"
    "   failures = CASE WHEN coalesce(b.st ->> k.key, r.hash) = r.hash THEN r.failures ELSE 0 END,"
    "   next_retry_ns = CASE WHEN coalesce(b.st ->> k.key, r.hash) = r.hash"
    "    THEN r.next_retry_ns ELSE 0 END,"
    "   last_error = CASE WHEN coalesce(b.st ->> k.key, r.hash) = r.hash"
    "    THEN r.last_error ELSE '' END"
    "  FROM b CROSS JOIN LATERAL jsonb_array_elements_text(b.rel) AS k(key)"
    "  WHERE b.rel IS NOT NULL AND r.path = b.p AND r.rule_key = k.key::bigint"
    "   AND r.holder = $2 AND NOT (r.hash = '' AND b.st ->> k.key IS NULL)),"
    " rel_d AS (DELETE FROM dravel_rules r"
    "  USING b CROSS JOIN LATERAL jsonb_array_elements_text(b.rel) AS k(key)"
    "  WHERE b.rel IS NOT NULL AND r.path = b.p AND r.rule_key = k.key::bigint"
    "   AND r.holder = $2 AND r.hash = '' AND b.st ->> k.key IS NULL),"
    // Rules left unasked: an expired claim that nobody renews (no claim
    // time), unless the row already says something of this content or
    // another instance holds it.
    " owe AS (INSERT INTO dravel_rules AS r (path, rule_key, hash, holder, lease_until)"
    "  SELECT b.p, k.key::bigint, b.h, $2, now()"
    "  FROM b CROSS JOIN LATERAL jsonb_array_elements_text(b.owe) AS k(key)"
    "  WHERE b.owe IS NOT NULL AND b.h IS NOT NULL"
    "  ON CONFLICT (path, rule_key) DO UPDATE SET hash = excluded.hash, delivered_at_ns = 0,"
    "   target = '', failures = 0, next_retry_ns = 0, last_error = '', holder = excluded.holder,"
    "   lease_until = excluded.lease_until, claimed_at = NULL"
    "  WHERE r.hash <> excluded.hash AND (r.holder IS NULL OR r.lease_until < now())),"
    " cnt AS (INSERT INTO dravel_deliveries AS d (instance, day, delivered)"
    "  SELECT $2, current_date, count(*) FROM up_r WHERE up_r.done HAVING count(*) > 0"
    "  ON CONFLICT (instance, day) DO UPDATE SET delivered = d.delivered + excluded.delivered),";
// The outcomes refused above.
const char* const kWriteAnswer =
    " SELECT rw.p, rw.k FROM rw WHERE NOT EXISTS"
    "  (SELECT 1 FROM up_r u WHERE u.path = rw.p AND u.rule_key = rw.k)";
// With the history events recorded meanwhile ($3).
const std::string kWriteSql = kWriteCtes + pg::historyInsertCte("$3") + kWriteAnswer;

// Retention looks at the fleet's history at most this often, from every
// instance (the cut is idempotent): each look reads the whole table, so a
// history near its size limit overshoots by at most a minute of events.
constexpr auto kHistoryCutEvery = std::chrono::seconds(60);

class PgStore final : public LedgerStore {
 public:
  PgStore(const std::string& conninfo, FleetClaims* claims, HistoryLimits history)
      : claims_(claims),
        conninfo_(conninfo),
        history_(history),
        writeConn_(conninfo, claims->roundTrips()),
        readConn_(conninfo, claims->roundTrips()) {}

  Error connect() {
    if (Error e = readConn_.connect(); !e.ok()) return e;
    return writeConn_.connect();
  }
  Error load(MemoryLedger* into) override;
  Error write(const WriteBatch& batch, const MemoryLedger& current, std::size_t* written) override;
  bool reachable() const override { return claims_->up(); }
  std::optional<LedgerRecord> fetch(const std::string& path) override;
  // `dravel redeliver` works on a ledger file only.
  Error redeliveryRequests(std::vector<Redelivery>* out) override {
    out->clear();
    return Error();
  }
  std::uint64_t historyBytes() const override { return historyBytes_; }
  std::uint64_t historyPruned() const override { return historyPruned_; }
  Error openHistoryReader(std::unique_ptr<HistoryReader>* out) override {
    return openPostgresHistoryReader(conninfo_, out);
  }

 private:
  // The writer's: the retention cut, now and then.
  void cutHistoryIfDue();
  Error writeBatch(const WriteBatch& batch, const MemoryLedger& current);

  FleetClaims* const claims_;
  const std::string conninfo_;
  const HistoryLimits history_;
  std::atomic<std::uint64_t> historyBytes_{0};
  std::atomic<std::uint64_t> historyPruned_{0};
  SteadyClock::time_point lastCut_{};  // the writer's
  Connection writeConn_;               // the writer thread's
  std::mutex readMu_;
  Connection readConn_;  // guarded by readMu_: the load and lookups
};

Error PgStore::load(MemoryLedger* into) {
  const std::string sql = std::string("SELECT f.path, ") + kRecordColumns +
                          " FROM dravel_files f LEFT JOIN dravel_rules r"
                          " ON r.path = f.path AND " +
                          kRuleRecord + " ORDER BY f.path, r.rule_key";
  Result r;
  {
    std::lock_guard lock(readMu_);
    if (Error e = readConn_.run(sql.c_str(), {}, &r); !e.ok()) return e;
    readConn_.reconnectFromNowOn();
  }
  for (int row = 0; row < r.rows();) {
    const std::string path = r.text(row, 0);
    LedgerRecord rec;
    row = readRecord(r, row, 0, &rec);
    into->load(path, std::move(rec));
  }
  // After the records: loading a record ends no intent.
  Result intents;
  {
    std::lock_guard lock(readMu_);
    if (Error e =
            readConn_.run("SELECT path, rule_key, since_ns, hash, held, pgid, pg_started, pg_boot"
                          " FROM dravel_intents",
                          {}, &intents);
        !e.ok()) {
      return e;
    }
  }
  for (int row = 0; row < intents.rows(); ++row) {
    CommandIntent i;
    i.rule = intents.integer(row, 1);
    i.since = WallTime(std::chrono::nanoseconds(intents.integer(row, 2)));
    i.hash = intents.text(row, 3);
    i.held = intents.boolean(row, 4);
    i.group.group = intents.integer(row, 5);
    i.group.startedAt = intents.integer(row, 6);
    i.group.boot = intents.text(row, 7);
    into->loadIntent(intents.text(row, 0), std::move(i));
  }
  writeConn_.reconnectFromNowOn();
  return Error();
}

std::optional<LedgerRecord> PgStore::fetch(const std::string& path) {
  static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                 " FROM dravel_files f LEFT JOIN dravel_rules r"
                                 " ON r.path = f.path AND " +
                                 kRuleRecord + " WHERE f.path = $1 ORDER BY r.rule_key";
  std::lock_guard lock(readMu_);
  Result r;
  if (Error e = readConn_.run("lookup", sql.c_str(), {path}, &r); !e.ok()) {
    if (!readConn_.ok()) claims_->markDown(e);
    return std::nullopt;
  }
  if (r.rows() == 0) return std::nullopt;
  LedgerRecord rec;
  readRecord(r, 0, -1, &rec);
  return rec;
}

Error PgStore::write(const WriteBatch& batch, const MemoryLedger& current, std::size_t* written) {
  // The changes carry the records; the intents are read from memory.
  *written = 0;
  const Error err = writeBatch(batch, current);
  if (err.ok() && history_.maxAge.count() != 0) cutHistoryIfDue();
  if (!err.ok() && !writeConn_.ok()) claims_->markDown(err);
  if (!err.ok() && writeConn_.ok()) {
    log.warningf("ledger: writing {} records failed: {}; trying again", batch.changes.size(),
                 err.text());
  }
  return err;
}

void PgStore::cutHistoryIfDue() {
  const auto now = SteadyClock::now();
  if (lastCut_ != SteadyClock::time_point{} && now - lastCut_ < kHistoryCutEvery) return;
  lastCut_ = now;
  std::uint64_t pruned = 0, bytes = 0;
  if (Error e = pg::cutHistory(writeConn_, history_, &pruned, &bytes); !e.ok()) {
    log.warningf("ledger: cutting the history failed: {}; trying again later", e.text());
    return;
  }
  historyPruned_ += pruned;
  historyBytes_ = bytes;
  serviceMetrics().historyPruned.add(pruned);
  serviceMetrics().historyBytes.set(static_cast<double>(bytes));
}

Error PgStore::writeBatch(const WriteBatch& batch, const MemoryLedger& current) {
  nlohmann::json rows = nlohmann::json::array();
  const auto now = SteadyClock::now();
  for (const WriteBatch::Entry* entry : batch.changes) {
    const std::string& path = entry->first;
    const PendingChange& op = entry->second;
    nlohmann::json j;
    j["p"] = path;
    j["e"] = op.erase;
    if (op.prunedSince) {
      j["pr"] = std::chrono::duration<double>(now - *op.prunedSince).count();
    }
    const PendingChange::Claimed* claimed = op.claimed.get();
    if (claimed != nullptr && claimed->record) {
      const LedgerRecord& r = *claimed->record;
      j["h"] = r.hash;
      j["hd"] = r.handled;
      j["dev"] = static_cast<std::int64_t>(r.identity.dev);
      j["ino"] = static_cast<std::int64_t>(r.identity.ino);
      j["sz"] = r.identity.size;
      j["mt"] = r.identity.mtimeNs;
      j["ct"] = r.identity.ctimeNs;
      j["ta"] = nsFromWall(r.takenAt);
      j["g"] = r.group;
      j["qf"] = r.quarantinedFrom;
      nlohmann::json rules = nlohmann::json::array();
      for (const auto& [k, s] : claimed->ruleWrites) {
        rules.push_back({{"k", k},
                         {"da", nsFromWall(s.deliveredAt)},
                         {"t", s.target},
                         {"f", s.failures},
                         {"nr", nsFromWall(s.nextRetry)},
                         {"le", s.lastError}});
      }
      j["rules"] = std::move(rules);
    }
    if (claimed != nullptr && !claimed->releases.empty()) {
      j["rel"] = claimed->releases;
      if (!claimed->stamps.empty()) {
        nlohmann::json st = nlohmann::json::object();
        for (const auto& [k, h] : claimed->stamps) st[std::to_string(k)] = h;
        j["st"] = std::move(st);
      }
    }
    if (claimed != nullptr && claimed->record && !claimed->owes.empty()) j["owe"] = claimed->owes;
    if (op.intents) {
      j["ic"] = true;
      nlohmann::json intents = nlohmann::json::array();
      for (const CommandIntent& i : current.intents(path)) {
        intents.push_back({{"k", i.rule},
                           {"s", nsFromWall(i.since)},
                           {"h", i.hash},
                           {"hd", i.held},
                           {"pg", i.group.group},
                           {"ps", i.group.startedAt},
                           {"pb", i.group.boot}});
      }
      j["ins"] = std::move(intents);
    }
    rows.push_back(std::move(j));
  }
  // Paths that are not valid UTF-8 become U+FFFD in the JSON text rather
  // than failing the batch; such a path's row then names another string.
  const std::string text = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Result refused;
  if (Error e = writeConn_.run("write", kWriteSql.c_str(),
                               {text, claims_->name(), pg::historyRows(batch.history)}, &refused);
      !e.ok())
    return e;
  if (refused.rows() == 0) return Error();
  // What this instance knows of these files is not what the database
  // holds: read them again.
  std::vector<std::string> stale;
  for (int i = 0; i < refused.rows(); ++i) stale.push_back(refused.text(i, 0));
  claims_->markStale(stale);
  for (int i = 0; i < refused.rows(); ++i) {
    log.warningf(
        "ledger: rule {} of {}: the outcome is not recorded, another instance took the claim "
        "over (its lease ran out) or recorded the file first",
        refused.text(i, 1), refused.text(i, 0));
  }
  return Error();
}

}  // namespace

std::string redactConninfo(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    PQfreemem(err);
    return "(an unreadable connection string)";
  }
  std::string user, host, port, db;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view k = o->keyword;
    if (k == "user") user = o->val;
    if (k == "host" || (k == "hostaddr" && host.empty())) host = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") db = o->val;
  }
  PQconninfoFree(opts);
  // Only the parts that say where: no password, no other parameter.
  std::string out = "postgresql://";
  if (!user.empty()) out += user + "@";
  out += host;
  if (!port.empty()) out += ":" + port;
  if (!db.empty()) out += "/" + db;
  return out;
}

Error openPostgresLedger(const std::string& conninfo, const FleetOptions& fleet,
                         const LedgerOpenOptions& options, OpenedLedger* out) {
  out->ledger.reset();
  out->claims.reset();
  auto claims = std::make_unique<FleetClaims>(conninfo, fleet);
  if (Error e = claims->open(); !e.ok()) return e;
  auto store = std::make_unique<PgStore>(conninfo, claims.get(), options.history);
  if (Error e = store->connect(); !e.ok()) return e;
  WriteBehindOptions writing;  // no gathering: the batch is what came meanwhile
  writing.gather = options.commitInterval;
  writing.gatherPaths = options.commitWindowPaths;
  writing.windowPaths = options.commitWindowPaths;
  writing.retryFirst = kRetryFirst;
  writing.retryCap = kRetryMax;
  writing.beforeCommit = options.beforeCommit;
  std::unique_ptr<StoredLedger> ledger;
  if (Error e = openStoredLedger(std::move(store), claims.get(), std::move(writing), &ledger,
                                 StoredHistoryOptions{options.history, fleet.instance});
      !e.ok()) {
    return e;
  }
  StoredLedger* l = ledger.get();
  claims->attach([l](const std::string& path, PendingChange change) {
    l->queueChange(path, std::move(change));
  });
  serviceMetrics().registry.addCounter(
      "dravel_ledger_db_round_trips_total",
      "Statements this instance sent to the shared ledger's database.", claims->roundTrips());
  registerFleetMetrics();
  claims->start();
  out->claims = std::move(claims);
  out->ledger = std::move(ledger);
  return Error();
}

}  // namespace dravel
