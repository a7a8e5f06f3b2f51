// The ledger a fleet of instances shares in a PostgreSQL database.
//
// Records: like the SQLite ledger, every record this instance knows is kept
// in a MemoryLedger that answers lookups; a path it does not know is read
// from the database (another instance may have handled it). Changes are
// queued by path and written by one writer thread, everything queued in one
// statement (group commit).
//
// Claims: a rule row (path, rule) carries its claim, holder and lease end.
// A claim is one INSERT ... ON CONFLICT DO UPDATE ... WHERE that takes the
// row when nobody holds it, when this instance does, or when the holder's
// lease ran out, unless the row already records a delivery of this very
// content. Why that and not SKIP LOCKED or advisory locks: the claim must
// outlive the transaction (a copy may take minutes, and a row lock or a
// transaction-level advisory lock would pin a connection and a transaction
// per file), and a session advisory lock dies with the connection, which a
// network blip would turn into a duplicate delivery. ON CONFLICT also
// re-checks its WHERE against the latest committed version of the row, so
// a claim racing the holder's delivery sees that delivery and is refused.
// The delivery and the release of its claim are one UPDATE of the same row.
//
// Leases: a heartbeat thread renews every lease this instance holds and its
// row in the instances table. After the database comes back from an outage
// every lease has run out, the live holders' too; so an instance takes over
// nobody's claims for a while after it (re)connects, which gives the holders
// time to reconnect, renew and record what they finished meanwhile.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_set>

#include "ledger/ledger.h"
#include "ledger/memory_ledger.h"
#include "logging/logger.h"
#include "metrics/fleet_view.h"
#include "metrics/service_metrics.h"

namespace dravel {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Key of the transaction-level advisory lock that serializes schema changes
// ("DRVL").
constexpr long long kSchemaLockKey = 0x4452564c;

// Forward steps of the schema; kMigrations[v] brings version v to v + 1.
// Released steps never change.
constexpr const char* kMigrations[] = {
    // 0 -> 1: the first schema.
    "CREATE TABLE dravel_files("
    " path text PRIMARY KEY,"
    " hash text NOT NULL,"
    " handled boolean NOT NULL,"
    " dev bigint NOT NULL, ino bigint NOT NULL, size bigint NOT NULL,"
    " mtime_ns bigint NOT NULL, ctime_ns bigint NOT NULL,"
    " taken_at_ns bigint NOT NULL,"
    " grp integer NOT NULL,"
    " stored_at timestamptz NOT NULL DEFAULT now());"
    "CREATE TABLE dravel_rules("
    " path text NOT NULL,"
    " rule_key bigint NOT NULL,"
    " hash text NOT NULL,"  // the content the state below is for
    " delivered_at_ns bigint NOT NULL DEFAULT 0,"
    " target text NOT NULL DEFAULT '',"
    " failures integer NOT NULL DEFAULT 0,"
    " next_retry_ns bigint NOT NULL DEFAULT 0,"
    " delivered_by text,"
    " holder text,"  // the claim: instance, lease end, the file it is for
    " lease_until timestamptz,"
    " claimed_at timestamptz,"
    " claim_ino bigint,"
    " claim_size bigint,"
    " PRIMARY KEY(path, rule_key));"
    "CREATE INDEX dravel_rules_holder ON dravel_rules(holder) WHERE holder IS NOT NULL;"
    "CREATE TABLE dravel_instances("
    " name text PRIMARY KEY,"
    " started_at timestamptz NOT NULL,"
    " last_seen timestamptz NOT NULL);"
    "CREATE TABLE dravel_deliveries("
    " instance text NOT NULL,"
    " day date NOT NULL,"
    " delivered bigint NOT NULL,"
    " PRIMARY KEY(instance, day));",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// Reconnection: the first retry after this, doubling up to kRetryMax.
constexpr auto kRetryFirst = std::chrono::milliseconds(500);
constexpr auto kRetryMax = std::chrono::seconds(5);

const char* const kRecordColumns =
    "f.hash, f.handled, f.dev, f.ino, f.size, f.mtime_ns, f.ctime_ns, f.taken_at_ns, f.grp,"
    " r.rule_key, r.delivered_at_ns, r.target, r.failures, r.next_retry_ns";

// Which rule rows lookups read as rule records. A row that delivered or
// failed is one. A row that only carries a claim is one while an instance
// holds it, live or not: the rule is owed (read as cleared, due at once), so
// the worker claims it and either passes it by while the holder's lease
// lasts or takes it over once the lease ran out. Read as no record, a
// claim whose holder died would look handled as soon as another rule of the
// file delivered, and nobody would ever take it over. A released claim
// with no outcome is no record: the rule looked and had nothing to do.
const std::string kRuleRecord =
    "(r.delivered_at_ns <> 0 OR r.failures <> 0 OR r.holder IS NOT NULL)";

const char* const kClaimSql =
    "WITH c AS ("
    " INSERT INTO dravel_rules AS r (path, rule_key, hash, holder, lease_until, claimed_at,"
    "  claim_ino, claim_size)"
    " VALUES ($1, $2, $3, $4, now() + make_interval(secs => $5), now(), $6, $7)"
    " ON CONFLICT (path, rule_key) DO UPDATE SET"
    "  holder = excluded.holder, lease_until = excluded.lease_until, claimed_at = now(),"
    "  claim_ino = excluded.claim_ino, claim_size = excluded.claim_size,"
    "  hash = excluded.hash,"
    "  delivered_at_ns = CASE WHEN r.hash = excluded.hash THEN r.delivered_at_ns ELSE 0 END,"
    "  target = CASE WHEN r.hash = excluded.hash THEN r.target ELSE '' END,"
    "  failures = CASE WHEN r.hash = excluded.hash THEN r.failures ELSE 0 END,"
    "  next_retry_ns = CASE WHEN r.hash = excluded.hash THEN r.next_retry_ns ELSE 0 END"
    " WHERE NOT (r.hash = excluded.hash AND r.failures = 0 AND r.delivered_at_ns <> 0)"
    "  AND NOT (r.hash = excluded.hash AND r.failures > 0 AND r.next_retry_ns > $8)"
    // This instance's own live claim is not granted again either: it belongs
    // to an item whose outcome is still queued for the writer.
    "  AND (r.holder IS NULL OR (r.lease_until < now() AND $9))"
    " RETURNING 1)"
    " SELECT (SELECT count(*) FROM c), r.holder,"
    "  coalesce(r.hash = $3 AND r.failures = 0 AND r.delivered_at_ns <> 0, false)"
    " FROM (SELECT 1) AS one LEFT JOIN dravel_rules r ON r.path = $1 AND r.rule_key = $2";

// One statement per batch: what it erases, prunes, stores and releases are
// different paths (the queue holds one entry per path).
const char* const kWriteSql =
    "WITH b AS (SELECT * FROM jsonb_to_recordset($1::jsonb) AS x("
    "  p text, e boolean, pr double precision, h text, hd boolean, dev bigint, ino bigint,"
    "  sz bigint, mt bigint, ct bigint, ta bigint, g integer, rules jsonb, rel jsonb, owe jsonb)),"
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
    "   ctime_ns, taken_at_ns, grp, stored_at)"
    "  SELECT p, h, hd, dev, ino, sz, mt, ct, ta, g, now() FROM b WHERE h IS NOT NULL"
    "  ON CONFLICT (path) DO UPDATE SET"
    "   handled = CASE WHEN f.hash = excluded.hash THEN f.handled OR excluded.handled"
    "    ELSE excluded.handled END,"
    "   hash = excluded.hash, dev = excluded.dev, ino = excluded.ino, size = excluded.size,"
    "   mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns,"
    "   taken_at_ns = excluded.taken_at_ns, grp = excluded.grp, stored_at = now()),"
    " rw AS (SELECT b.p, b.h, x.k, x.da, x.t, x.f, x.nr FROM b CROSS JOIN LATERAL"
    "  jsonb_to_recordset(b.rules) AS x(k bigint, da bigint, t text, f integer, nr bigint)"
    "  WHERE b.h IS NOT NULL AND b.rules IS NOT NULL),"
    " up_r AS (INSERT INTO dravel_rules AS r (path, rule_key, hash, delivered_at_ns, target,"
    "   failures, next_retry_ns, delivered_by)"
    "  SELECT p, k, h, da, t, f, nr, CASE WHEN da <> 0 AND f = 0 THEN $2 END FROM rw"
    "  ON CONFLICT (path, rule_key) DO UPDATE SET hash = excluded.hash,"
    "   delivered_at_ns = excluded.delivered_at_ns, target = excluded.target,"
    "   failures = excluded.failures, next_retry_ns = excluded.next_retry_ns,"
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
    " rel AS (UPDATE dravel_rules r SET holder = NULL, lease_until = NULL"
    "  FROM b CROSS JOIN LATERAL jsonb_array_elements_text(b.rel) AS k(key)"
    "  WHERE b.rel IS NOT NULL AND r.path = b.p AND r.rule_key = k.key::bigint"
    "   AND r.holder = $2),"
    // Rules left unasked: an expired claim that nobody renews (no claim
    // time), unless the row already says something of this content or
    // another instance holds it.
    " owe AS (INSERT INTO dravel_rules AS r (path, rule_key, hash, holder, lease_until)"
    "  SELECT b.p, k.key::bigint, b.h, $2, now()"
    "  FROM b CROSS JOIN LATERAL jsonb_array_elements_text(b.owe) AS k(key)"
    "  WHERE b.owe IS NOT NULL AND b.h IS NOT NULL"
    "  ON CONFLICT (path, rule_key) DO UPDATE SET hash = excluded.hash, delivered_at_ns = 0,"
    "   target = '', failures = 0, next_retry_ns = 0, holder = excluded.holder,"
    "   lease_until = excluded.lease_until, claimed_at = NULL"
    "  WHERE r.hash <> excluded.hash AND (r.holder IS NULL OR r.lease_until < now())),"
    " cnt AS (INSERT INTO dravel_deliveries AS d (instance, day, delivered)"
    "  SELECT $2, current_date, count(*) FROM up_r WHERE up_r.done HAVING count(*) > 0"
    "  ON CONFLICT (instance, day) DO UPDATE SET delivered = d.delivered + excluded.delivered)"
    // The outcomes refused above.
    " SELECT rw.p, rw.k FROM rw WHERE NOT EXISTS"
    "  (SELECT 1 FROM up_r u WHERE u.path = rw.p AND u.rule_key = rw.k)";

std::int64_t nsFromWall(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
WallTime wallFromNs(std::int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

// Owns one result.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result& operator=(Result&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  PGresult* raw() const { return r_; }
  int rows() const { return PQntuples(r_); }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string text(int row, int col) const { return PQgetvalue(r_, row, col); }
  std::int64_t integer(int row, int col) const {
    return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
  }
  bool boolean(int row, int col) const { return PQgetvalue(r_, row, col)[0] == 't'; }
  double real(int row, int col) const { return std::strtod(PQgetvalue(r_, row, col), nullptr); }

 private:
  PGresult* r_ = nullptr;
};

// One connection. Not thread-safe: each user guards its own.
class Connection {
 public:
  Connection(std::string conninfo, Counter* roundTrips)
      : conninfo_(std::move(conninfo)), roundTrips_(roundTrips) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return c_ != nullptr && PQstatus(c_) == CONNECTION_OK; }
  void close() {
    if (c_ != nullptr) PQfinish(c_);
    c_ = nullptr;
  }

  Error connect() {
    close();
    // Defaults the connection string may override: a dead host must not
    // hold a thread for minutes, nor a vanished peer for ever.
    const char* keys[] = {"connect_timeout",           "keepalives",       "keepalives_idle",
                          "keepalives_interval",       "keepalives_count", "tcp_user_timeout",
                          "fallback_application_name", "dbname",           nullptr};
    const char* values[] = {"5", "1", "5", "2", "3", "15000", "dravel", conninfo_.c_str(), nullptr};
    prepared_.clear();
    c_ = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    roundTrips_->add();
    if (c_ == nullptr) return Error::msg("out of memory");
    if (PQstatus(c_) != CONNECTION_OK) {
      Error e = Error::msg(message());
      close();
      return e;
    }
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
    return Error();
  }

  // Runs one statement with text parameters; `out` gets the rows. Once the
  // ledger runs, a connection found broken is made again and the statement
  // sent once more: after a server restart every idle connection is broken
  // without knowing it. The statements sent this way are safe to repeat.
  Error run(const char* sql, const std::vector<std::string>& params, Result* out = nullptr) {
    return run(nullptr, sql, params, out);
  }
  // The same, as a statement prepared once per connection under `name`:
  // the statements on every file's path are planned once, not every time.
  Error run(const char* name, const char* sql, const std::vector<std::string>& params,
            Result* out) {
    if (!ok() && reconnect_) {
      if (Error e = connect(); !e.ok()) return e;
    }
    Error e = once(name, sql, params, out);
    if (!e.ok() && !ok() && reconnect_ && connect().ok()) e = once(name, sql, params, out);
    return e;
  }
  void reconnectFromNowOn() { reconnect_ = true; }

  // Runs several statements without parameters (a schema step).
  Error script(const char* sql) {
    if (!ok()) return Error::msg("not connected");
    Result owned(PQexec(c_, sql));
    roundTrips_->add();
    const ExecStatusType st = PQresultStatus(owned.raw());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
      return Error::msg(trimmed(PQerrorMessage(c_)));
    return Error();
  }
  Error run(const char* sql) { return run(sql, {}); }

 private:
  std::string message() const {
    return c_ == nullptr ? std::string("no connection") : trimmed(PQerrorMessage(c_));
  }
  static std::string trimmed(const char* s) {
    std::string t = s;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    std::replace(t.begin(), t.end(), '\n', ' ');
    return t;
  }

  Error once(const char* name, const char* sql, const std::vector<std::string>& params,
             Result* out) {
    if (!ok()) return Error::msg("not connected");
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    const int n = static_cast<int>(values.size());
    PGresult* raw;
    if (name == nullptr) {
      raw = PQexecParams(c_, sql, n, nullptr, values.data(), nullptr, nullptr, 0);
    } else {
      if (!prepared_.contains(name)) {
        Result prep(PQprepare(c_, name, sql, n, nullptr));
        roundTrips_->add();
        if (PQresultStatus(prep.raw()) != PGRES_COMMAND_OK) {
          const char* msg = prep.raw() != nullptr ? PQresultErrorMessage(prep.raw()) : nullptr;
          return Error::msg(msg != nullptr && *msg != '\0' ? trimmed(msg) : message());
        }
        prepared_.insert(name);
      }
      raw = PQexecPrepared(c_, name, n, values.data(), nullptr, nullptr, 0);
    }
    roundTrips_->add();
    Result owned(raw);
    const ExecStatusType st = PQresultStatus(raw);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      const char* msg = raw != nullptr ? PQresultErrorMessage(raw) : nullptr;
      return Error::msg(msg != nullptr && *msg != '\0' ? trimmed(msg) : message());
    }
    if (out != nullptr) *out = std::move(owned);
    return Error();
  }

  const std::string conninfo_;
  Counter* const roundTrips_;
  PGconn* c_ = nullptr;
  bool reconnect_ = false;          // set once the ledger runs
  std::set<std::string> prepared_;  // statement names this connection knows
};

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
  const std::string path = pathCol >= 0 ? r.text(row, pathCol) : std::string();
  for (; row < r.rows() && (pathCol < 0 || r.text(row, pathCol) == path); ++row) {
    if (r.null(row, o + 9)) continue;
    RuleState s;
    s.key = r.integer(row, o + 9);
    s.deliveredAt = wallFromNs(r.integer(row, o + 10));
    s.target = r.text(row, o + 11);
    s.failures = static_cast<std::int32_t>(r.integer(row, o + 12));
    s.nextRetry = wallFromNs(r.integer(row, o + 13));
    rec.rules.push_back(std::move(s));
  }
  *out = std::move(rec);
  return row;
}

class PostgresLedger : public Ledger {
 public:
  PostgresLedger(std::string conninfo, std::string name, FleetOptions options)
      : name_(std::move(name)),
        options_(std::move(options)),
        claimConn_(conninfo, &roundTrips_),
        writeConn_(conninfo, &roundTrips_),
        beatConn_(conninfo, &roundTrips_),
        leaseSeconds_(std::to_string(options_.lease.count())) {}

  ~PostgresLedger() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (heartbeat_.joinable()) heartbeat_.join();
  }

  Error open();
  void start() {
    writer_ = std::thread([this] { writeLoop(); });
    heartbeat_ = std::thread([this] { beatLoop(); });
  }

  std::optional<LedgerRecord> lookup(const std::string& path) const override;
  void store(const std::string& path, LedgerRecord record) override;
  void erase(const std::string& path) override;
  void pruneDirectory(const std::string& dir, const ListedNames& present,
                      std::chrono::steady_clock::time_point listedAt) override;
  void retain(const std::function<bool(std::int32_t, std::int64_t)>& exists) override;
  Error flush() override;
  std::size_t records() const override { return memory_.records(); }
  std::size_t owed() const override { return memory_.owed(); }
  Claim claim(const std::string& path, std::int64_t ruleKey, const std::string& hash,
              const FileIdentity& identity) override;
  bool claimsByContent() const override { return true; }
  void releaseClaims(const std::string& path) override;

  Counter roundTrips_;  // every statement sent, by every connection

 private:
  // What is queued for one path.
  struct Op {
    bool erase = false;
    std::optional<double> pruneAgeOf;  // prune: seconds from the listing to the write
    SteadyClock::time_point listedAt{};
    std::optional<LedgerRecord> record;
    std::map<std::int64_t, RuleState> ruleWrites;  // claimed rules' outcomes
    std::set<std::int64_t> releases;               // claimed rules with none
    std::set<std::int64_t> owes;                   // rules whose claim could not be asked
  };

  void queue(const std::string& path, Op op);
  Claim unavailable(const std::string& path, std::int64_t ruleKey);
  void writeLoop();
  Error writeBatch(std::map<std::string, Op>& batch);
  void beatLoop();
  Error beat();
  // The shared ledger stopped answering: claims pause until the heartbeat
  // reconnects. Reported once per outage here, then once per retry.
  void markDown(const Error& err) const;
  bool up() const { return up_.load(std::memory_order_acquire); }

  const std::string name_;
  const FleetOptions options_;
  mutable MemoryLedger memory_;  // thread-safe on its own

  // Lock order: claimMu_, then mu_; memory_'s lock is taken with neither.
  // Logging happens with none held except claimMu_.
  mutable std::mutex claimMu_;
  mutable Connection claimConn_;  // guarded by claimMu_: claims and lookups
  Connection writeConn_;          // the writer thread's
  Connection beatConn_;           // the heartbeat thread's
  const std::string leaseSeconds_;
  std::string runStart_;  // the database's time at open(); set before the threads start

  mutable std::atomic<bool> up_{true};
  // Steady nanoseconds before which no expired claim of another instance is
  // taken over (after a reconnection).
  std::atomic<std::int64_t> takeoverAfterNs_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable wake_;  // writer and heartbeat
  std::condition_variable flushed_;       // flush()
  std::map<std::string, Op> ops_;         // guarded by mu_
  // Claims granted to this instance and not yet handed to the writer, by
  // path. Guarded by mu_.
  std::map<std::string, std::set<std::int64_t>> held_;
  // Rules whose claim could not be asked (the database was away), by path,
  // until the item's record is stored. Guarded by mu_.
  std::map<std::string, std::set<std::int64_t>> unasked_;
  // Paths another instance delivered meanwhile: the cached record is stale;
  // the next lookup reads the database. Guarded by mu_.
  mutable std::unordered_set<std::string> stale_;
  // Paths whose item in flight had a claim refused, until it ends: the
  // record it stores is not kept, even when a pass read the database (and
  // cleared `stale_`) between the refusal and the store. Guarded by mu_.
  std::unordered_set<std::string> refused_;
  std::uint64_t flushWanted_ = 0;  // guarded by mu_
  std::uint64_t flushDone_ = 0;    // guarded by mu_
  Error flushResult_;              // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  std::thread writer_;
  std::thread heartbeat_;
};

Error PostgresLedger::open() {
  if (Error e = claimConn_.connect(); !e.ok()) return e;
  Connection& c = claimConn_;
  // Several instances may start at once: the schema is read and changed
  // under one lock that ends with the transaction.
  if (Error e = c.run("BEGIN"); !e.ok()) return e;
  auto rollback = [&](Error e) {
    (void)c.run("ROLLBACK");
    return e;
  };
  if (Error e = c.run("SELECT pg_advisory_xact_lock($1)", {std::to_string(kSchemaLockKey)});
      !e.ok()) {
    return rollback(e);
  }
  if (Error e = c.run("CREATE TABLE IF NOT EXISTS dravel_schema(version integer NOT NULL)");
      !e.ok()) {
    return rollback(e);
  }
  Result r;
  if (Error e = c.run("SELECT coalesce(max(version), 0) FROM dravel_schema", {}, &r); !e.ok()) {
    return rollback(e);
  }
  const std::int64_t version = r.integer(0, 0);
  if (version > kSchemaVersion) {
    return rollback(Error::msg("written by a newer version of dravel (schema version " +
                               std::to_string(version) + ", this version knows up to " +
                               std::to_string(kSchemaVersion) + ")"));
  }
  for (auto v = version; v < kSchemaVersion; ++v) {
    if (Error e = c.script(kMigrations[v]); !e.ok()) return rollback(e);
  }
  if (version < kSchemaVersion) {
    if (Error e = c.run("DELETE FROM dravel_schema"); !e.ok()) return rollback(e);
    if (Error e = c.run("INSERT INTO dravel_schema(version) VALUES($1)",
                        {std::to_string(kSchemaVersion)});
        !e.ok()) {
      return rollback(e);
    }
  }
  if (Error e = c.run("COMMIT"); !e.ok()) return rollback(e);

  // Another live instance under this name would renew and release this
  // one's claims as its own.
  if (Error e = c.run("SELECT 1 FROM dravel_instances WHERE name = $1"
                      " AND last_seen > now() - make_interval(secs => $2)",
                      {name_, leaseSeconds_}, &r);
      !e.ok()) {
    return e;
  }
  if (r.rows() > 0) {
    log.warningf(
        "ledger: another instance named {} was seen within the last {} s; every "
        "instance of a fleet needs a name of its own (instance_name)",
        name_, options_.lease.count());
  }
  // Claims left by this instance's previous run are not being worked on:
  // their leases end now, so they are taken over at once, and the heartbeat
  // renews only the claims made since this start. They keep their holder
  // (a released claim would read as a rule with nothing to do).
  if (Error e = c.run("SELECT now()", {}, &r); !e.ok()) return e;
  runStart_ = r.text(0, 0);
  if (Error e = c.run("UPDATE dravel_rules SET lease_until = now()"
                      " WHERE holder = $1 AND lease_until > now()",
                      {name_});
      !e.ok()) {
    return e;
  }
  if (Error e = c.run("INSERT INTO dravel_instances(name, started_at, last_seen)"
                      " VALUES($1, now(), now()) ON CONFLICT (name) DO UPDATE"
                      " SET started_at = now(), last_seen = now()",
                      {name_});
      !e.ok()) {
    return e;
  }
  const std::string sql = std::string("SELECT f.path, ") + kRecordColumns +
                          " FROM dravel_files f LEFT JOIN dravel_rules r"
                          " ON r.path = f.path AND r.hash = f.hash AND " +
                          kRuleRecord + " ORDER BY f.path, r.rule_key";
  if (Error e = c.run(sql.c_str(), {}, &r); !e.ok()) return e;
  for (int row = 0; row < r.rows();) {
    const std::string path = r.text(row, 0);
    LedgerRecord rec;
    row = readRecord(r, row, 0, &rec);
    memory_.load(path, std::move(rec));
  }
  if (Error e = writeConn_.connect(); !e.ok()) return e;
  if (Error e = beatConn_.connect(); !e.ok()) return e;
  for (Connection* conn : {&claimConn_, &writeConn_, &beatConn_}) conn->reconnectFromNowOn();
  return Error();
}

std::optional<LedgerRecord> PostgresLedger::lookup(const std::string& path) const {
  bool stale;
  {
    std::lock_guard lock(mu_);
    stale = stale_.contains(path);
  }
  if (!stale) {
    if (auto hit = memory_.lookup(path)) return hit;
  }
  if (!up()) return std::nullopt;
  // Not known here: another instance may have handled it.
  static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                 " FROM dravel_files f LEFT JOIN dravel_rules r"
                                 " ON r.path = f.path AND r.hash = f.hash AND " +
                                 kRuleRecord + " WHERE f.path = $1 ORDER BY r.rule_key";
  std::lock_guard lock(claimMu_);
  Result r;
  if (Error e = claimConn_.run("lookup", sql.c_str(), {path}, &r); !e.ok()) {
    if (!claimConn_.ok()) markDown(e);
    return std::nullopt;
  }
  if (r.rows() == 0) return std::nullopt;
  LedgerRecord rec;
  readRecord(r, 0, -1, &rec);
  {
    std::lock_guard l(mu_);
    stale_.erase(path);
  }
  memory_.load(path, rec);
  return rec;
}

Ledger::Claim PostgresLedger::claim(const std::string& path, std::int64_t ruleKey,
                                    const std::string& hash, const FileIdentity& identity) {
  if (!up()) return unavailable(path, ruleKey);
  const auto nowSteady = SteadyClock::now().time_since_epoch().count();
  const bool takeover = nowSteady >= takeoverAfterNs_.load(std::memory_order_relaxed);
  const std::int64_t nowNs = nsFromWall(std::chrono::system_clock::now());
  std::unique_lock lock(claimMu_);
  Result r;
  Error e = claimConn_.run(
      "claim", kClaimSql,
      {path, std::to_string(ruleKey), hash, name_, leaseSeconds_,
       std::to_string(static_cast<std::int64_t>(identity.ino)), std::to_string(identity.size),
       std::to_string(nowNs), takeover ? "true" : "false"},
      &r);
  const bool lost = !e.ok() && !claimConn_.ok();
  lock.unlock();
  if (!e.ok()) {
    if (lost) {
      markDown(e);
      return unavailable(path, ruleKey);
    }
    // A deadlock with another instance's write, say: this pass leaves the
    // file, the next one claims it again.
    log.warningf("ledger: claim of {} failed: {}", path, e.text());
    return Claim{ClaimKind::kHeld, {}};
  }
  std::lock_guard l(mu_);
  if (r.integer(0, 0) > 0) {
    held_[path].insert(ruleKey);
    return Claim{};
  }
  // Refused: what this instance knows of the file is behind the database
  // (another instance delivered, holds or owes the rule). The record this
  // item stores is not kept; the next look reads the file's rows again, so
  // a claim whose holder died is seen, and taken over, within about a lease
  // and a pass.
  stale_.insert(path);
  refused_.insert(path);
  if (r.boolean(0, 2)) return Claim{ClaimKind::kDone, {}};
  return Claim{ClaimKind::kHeld, r.null(0, 1) ? std::string() : r.text(0, 1)};
}

Ledger::Claim PostgresLedger::unavailable(const std::string& path, std::int64_t ruleKey) {
  std::lock_guard lock(mu_);
  unasked_[path].insert(ruleKey);
  return Claim{ClaimKind::kUnavailable, {}};
}

void PostgresLedger::queue(const std::string& path, Op op) {
  // REQUIRES: mu_ held.
  auto [it, added] = ops_.try_emplace(path);
  Op& cur = it->second;
  if (added || op.erase) {
    cur = std::move(op);
  } else if (op.record) {
    // A store after an erase or a prune is of a newcomer at the path.
    cur.erase = false;
    cur.pruneAgeOf.reset();
    cur.record = std::move(op.record);
    for (auto& [k, s] : op.ruleWrites) cur.ruleWrites[k] = std::move(s);
    cur.releases.insert(op.releases.begin(), op.releases.end());
    cur.owes.insert(op.owes.begin(), op.owes.end());
  } else if (!op.pruneAgeOf && !cur.erase) {
    // A prune after a queued change leaves the change; releases after an
    // erase have nothing left to release.
    cur.releases.insert(op.releases.begin(), op.releases.end());
  }
  for (const auto& [k, s] : cur.ruleWrites) {
    cur.releases.erase(k);
    cur.owes.erase(k);
  }
  wake_.notify_all();
}

void PostgresLedger::store(const std::string& path, LedgerRecord record) {
  Op op;
  {
    std::lock_guard lock(mu_);
    // Only the rules this instance claimed are written: the rest of the
    // record may be older than what other instances recorded since.
    if (auto h = held_.find(path); h != held_.end()) {
      for (std::int64_t k : h->second) {
        if (const RuleState* s = record.rule(k)) {
          op.ruleWrites.emplace(k, *s);
        } else {
          op.releases.insert(k);
        }
      }
      held_.erase(h);
    }
    // Another rule of the file may have delivered meanwhile, which makes the
    // record say handled: the rules left unasked are written down as owed,
    // as a claim that ran out, or every instance would take them for done.
    if (auto u = unasked_.find(path); u != unasked_.end()) {
      for (std::int64_t k : u->second) {
        if (record.rule(k) == nullptr && !op.ruleWrites.contains(k)) {
          op.owes.insert(k);
          record.ruleFor(k);
        }
      }
      unasked_.erase(u);
    }
    op.record = record;
    queue(path, std::move(op));
    if (refused_.erase(path) > 0 || stale_.contains(path)) {
      // Another instance's delivery or claim is newer than this record:
      // read it again.
      stale_.insert(path);
      memory_.erase(path);
      return;
    }
  }
  memory_.store(path, std::move(record));
}

void PostgresLedger::erase(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    held_.erase(path);
    unasked_.erase(path);
    stale_.erase(path);
    refused_.erase(path);
    Op op;
    op.erase = true;
    queue(path, std::move(op));
  }
  memory_.erase(path);
}

void PostgresLedger::releaseClaims(const std::string& path) {
  std::lock_guard lock(mu_);
  // No record stored: the rules left unasked kept what they owed.
  unasked_.erase(path);
  refused_.erase(path);
  auto h = held_.find(path);
  if (h == held_.end()) return;
  Op op;
  op.releases = std::move(h->second);
  held_.erase(h);
  queue(path, std::move(op));
}

void PostgresLedger::pruneDirectory(const std::string& dir, const ListedNames& present,
                                    std::chrono::steady_clock::time_point listedAt) {
  auto changes = memory_.pruneDirectoryChanges(dir, present, listedAt);
  if (changes.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& c : changes) {
    // Another instance may have stored the path after this listing began:
    // the database removes the row only when it is older than the listing.
    Op op;
    op.pruneAgeOf = 0;
    op.listedAt = listedAt;
    queue(c.path, std::move(op));
  }
}

void PostgresLedger::retain(const std::function<bool(std::int32_t, std::int64_t)>& exists) {
  auto changes = memory_.retainChanges(exists);
  std::lock_guard lock(mu_);
  // Records of removed groups go; rule rows of removed rules stay behind
  // unread (the instances of a fleet share one configuration).
  for (auto& c : changes) {
    if (c.record) continue;
    Op op;
    op.erase = true;
    queue(c.path, std::move(op));
  }
}

Error PostgresLedger::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = ++flushWanted_;
  wake_.notify_all();
  flushed_.wait(lock, [&] { return flushDone_ >= ticket; });
  return flushResult_;
}

Error PostgresLedger::writeBatch(std::map<std::string, Op>& batch) {
  nlohmann::json rows = nlohmann::json::array();
  const auto now = SteadyClock::now();
  for (const auto& [path, op] : batch) {
    nlohmann::json j;
    j["p"] = path;
    j["e"] = op.erase;
    if (op.pruneAgeOf) {
      j["pr"] = std::chrono::duration<double>(now - op.listedAt).count();
    }
    if (op.record) {
      const LedgerRecord& r = *op.record;
      j["h"] = r.hash;
      j["hd"] = r.handled;
      j["dev"] = static_cast<std::int64_t>(r.identity.dev);
      j["ino"] = static_cast<std::int64_t>(r.identity.ino);
      j["sz"] = r.identity.size;
      j["mt"] = r.identity.mtimeNs;
      j["ct"] = r.identity.ctimeNs;
      j["ta"] = nsFromWall(r.takenAt);
      j["g"] = r.group;
      nlohmann::json rules = nlohmann::json::array();
      for (const auto& [k, s] : op.ruleWrites) {
        rules.push_back({{"k", k},
                         {"da", nsFromWall(s.deliveredAt)},
                         {"t", s.target},
                         {"f", s.failures},
                         {"nr", nsFromWall(s.nextRetry)}});
      }
      j["rules"] = std::move(rules);
    }
    if (!op.releases.empty()) j["rel"] = op.releases;
    if (op.record && !op.owes.empty()) j["owe"] = op.owes;
    rows.push_back(std::move(j));
  }
  // Paths that are not valid UTF-8 become U+FFFD in the JSON text rather
  // than failing the batch; such a path's row then names another string.
  const std::string text = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Result refused;
  if (Error e = writeConn_.run("write", kWriteSql, {text, name_}, &refused); !e.ok()) return e;
  if (refused.rows() == 0) return Error();
  {
    // What this instance knows of these files is not what the database
    // holds: read them again.
    std::lock_guard lock(mu_);
    for (int i = 0; i < refused.rows(); ++i) stale_.insert(refused.text(i, 0));
  }
  for (int i = 0; i < refused.rows(); ++i) {
    log.warningf(
        "ledger: rule {} of {}: the outcome is not recorded, another instance took the claim "
        "over (its lease ran out) or recorded the file first",
        refused.text(i, 1), refused.text(i, 0));
  }
  return Error();
}

void PostgresLedger::writeLoop() {
  std::unique_lock lock(mu_);
  auto delay = SteadyClock::duration::zero();
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || flushWanted_ != flushDone_ || !ops_.empty(); });
    // While the database is away the queue waits; a flush or the stop gets
    // one attempt.
    if (!up() && !stop_ && flushWanted_ == flushDone_) {
      wake_.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    const std::uint64_t serving = flushWanted_;
    const bool stopping = stop_;
    std::map<std::string, Op> batch;
    batch.swap(ops_);
    lock.unlock();
    // Whatever gathered while the last statement ran goes in the next one:
    // group commit without a timer.
    if (!batch.empty()) writeJournalFirst();
    const Error err = batch.empty() ? Error() : writeBatch(batch);
    if (!err.ok() && !writeConn_.ok()) markDown(err);
    if (!err.ok() && writeConn_.ok()) {
      log.warningf("ledger: writing {} records failed: {}; trying again", batch.size(), err.text());
    }
    lock.lock();
    if (!err.ok()) {
      // Kept for the next attempt: newer changes of a path win.
      for (auto& [path, op] : batch) {
        auto [it, added] = ops_.try_emplace(path);
        if (added) {
          it->second = std::move(op);
        } else {
          Op newer = std::move(it->second);
          it->second = std::move(op);
          queue(path, std::move(newer));
        }
      }
      delay = std::min<SteadyClock::duration>(
          delay == SteadyClock::duration::zero() ? kRetryFirst : 2 * delay, kRetryMax);
    } else {
      delay = SteadyClock::duration::zero();
    }
    if (serving != flushDone_) {
      flushDone_ = serving;
      flushResult_ = err;
      flushed_.notify_all();
    }
    if (stopping) break;
    if (!err.ok()) wake_.wait_for(lock, delay, [&] { return stop_; });
  }
}

void PostgresLedger::markDown(const Error& err) const {
  if (up_.exchange(false)) {
    errorf("ledger: the database is unreachable, no new claims until it is back: {}", err.text());
    wake_.notify_all();
  }
}

Error PostgresLedger::beat() {
  if (Error e = beatConn_.run("INSERT INTO dravel_instances(name, started_at, last_seen)"
                              " VALUES($1, now(), now()) ON CONFLICT (name) DO UPDATE"
                              " SET last_seen = now()",
                              {name_});
      !e.ok()) {
    return e;
  }
  if (Error e = beatConn_.run("UPDATE dravel_rules SET lease_until = now() +"
                              " make_interval(secs => $2) WHERE holder = $1"
                              " AND claimed_at >= $3::timestamptz",
                              {name_, leaseSeconds_, runStart_});
      !e.ok()) {
    return e;
  }
  Result r;
  if (Error e = beatConn_.run(
          "SELECT i.name, extract(epoch FROM now() - i.last_seen)::float8,"
          " (SELECT count(*) FROM dravel_rules r WHERE r.holder = i.name"
          "   AND r.lease_until > now()),"
          " coalesce((SELECT d.delivered FROM dravel_deliveries d WHERE d.instance = i.name"
          "   AND d.day = current_date), 0)"
          " FROM dravel_instances i WHERE i.last_seen > now() - interval '1 minute'"
          " ORDER BY i.name",
          {}, &r);
      !e.ok()) {
    return e;
  }
  FleetView view;
  view.enabled = true;
  view.reachable = true;
  view.self = name_;
  for (int i = 0; i < r.rows(); ++i) {
    view.members.push_back(
        FleetMember{r.text(i, 0), r.real(i, 1), r.integer(i, 2), r.integer(i, 3)});
  }
  publishFleetView(std::move(view));
  return Error();
}

void PostgresLedger::beatLoop() {
  // Renewed three times per lease, so a slow beat or two lose nothing.
  const auto interval = std::clamp<SteadyClock::duration>(
      options_.lease / 3, std::chrono::seconds(1), std::chrono::seconds(10));
  auto retry = SteadyClock::duration::zero();
  bool first = true;
  std::unique_lock lock(mu_);
  for (;;) {
    // The first beat comes at once, so the fleet shows from the start; an
    // outage another thread noticed cuts the wait short.
    const bool waitingUp = up();
    if (!first) {
      wake_.wait_for(lock, waitingUp ? interval : retry,
                     [&] { return stop_ || (waitingUp && !up()); });
    }
    first = false;
    if (stop_) return;
    lock.unlock();
    const bool wasUp = up();
    Error err = beat();
    if (err.ok() && !wasUp) {
      // Reconnect the other connections lazily; take over nobody's claims
      // until every live holder had its chance to renew.
      takeoverAfterNs_.store(
          (SteadyClock::now() + options_.lease + kRetryMax + interval).time_since_epoch().count(),
          std::memory_order_relaxed);
      retry = SteadyClock::duration::zero();
      up_.store(true, std::memory_order_release);
      log.infoln("ledger: the database is reachable again; claims resume");
    } else if (!err.ok()) {
      if (wasUp) markDown(err);
      retry = std::min<SteadyClock::duration>(
          retry == SteadyClock::duration::zero() ? kRetryFirst : 2 * retry, kRetryMax);
      FleetView view = fleetView();
      view.enabled = true;
      view.reachable = false;
      view.self = name_;
      publishFleetView(std::move(view));
      if (!wasUp) {
        errorf("ledger: the database is still unreachable: {}; next attempt in {} ms", err.text(),
               std::chrono::duration_cast<std::chrono::milliseconds>(retry).count());
      }
    }
    lock.lock();
    if (!up()) wake_.notify_all();
  }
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

Error openPostgresLedger(const std::string& conninfo, const FleetOptions& options,
                         std::unique_ptr<Ledger>* out) {
  out->reset();
  auto ledger = std::make_unique<PostgresLedger>(conninfo, options.instance, options);
  if (Error e = ledger->open(); !e.ok()) return e;
  serviceMetrics().registry.addCounter(
      "dravel_ledger_db_round_trips_total",
      "Statements this instance sent to the shared ledger's database.", &ledger->roundTrips_);
  registerFleetMetrics();
  ledger->start();
  *out = std::move(ledger);
  return Error();
}

}  // namespace dravel
