// The ledger kept in an SQLite file. Lookups are answered by the MemoryLedger
// it wraps, so no SQL runs on a worker's path; every change is marked dirty
// by path and written through by one writer thread, many paths per
// transaction (group commit).
//
// Durability: the file is in WAL mode with synchronous=FULL, so a committed
// transaction survives a process crash and a power loss alike. What a crash
// can lose is the changes still queued: at most one batch, that is the last
// ~100 ms of changes (or a few thousand records), plus whatever a failing
// disk kept back (reported). A lost change means a file may be delivered
// again after a restart, never that one is skipped.
//
// Schema (user_version 2):
//   files(path PK, hash, handled, dev, ino, size, mtime_ns, ctime_ns,
//         taken_at_ns, grp)
//   rules(path, rule_key, delivered_at_ns, target, failures, next_retry_ns,
//         PK(path, rule_key))
//   requests(id PK AUTOINCREMENT, path, rule_key NULL: every rule,
//            requested_at_ns): redeliveries asked for by `dravel redeliver`
//            from another process; the service reads them before each pass
//            and deletes what it applied in its own write transaction.
// Times are nanoseconds since the Unix epoch; dev and ino are stored as the
// signed 64-bit integers with the same bits.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "ledger/ledger.h"
#include "ledger/memory_ledger.h"
#include "logging/logger.h"
#include "platform/descriptor.h"
#include "platform/file_system.h"

namespace dravel {
namespace {

// "DRVL": marks a file as this program's ledger (PRAGMA application_id).
constexpr std::uint32_t kApplicationId = 0x4452564c;

// Forward steps of the schema: kMigrations[v] brings version v to v + 1. A
// new version appends a step; the steps already released never change.
constexpr std::array<const char*, 2> kMigrations = {
    // 0 -> 1: the first schema.
    "CREATE TABLE files("
    " path TEXT NOT NULL PRIMARY KEY,"
    " hash TEXT NOT NULL,"
    " handled INTEGER NOT NULL,"
    " dev INTEGER NOT NULL,"
    " ino INTEGER NOT NULL,"
    " size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL,"
    " ctime_ns INTEGER NOT NULL,"
    " taken_at_ns INTEGER NOT NULL,"
    " grp INTEGER NOT NULL"
    ") WITHOUT ROWID;"
    "CREATE TABLE rules("
    " path TEXT NOT NULL,"
    " rule_key INTEGER NOT NULL,"
    " delivered_at_ns INTEGER NOT NULL,"
    " target TEXT NOT NULL,"
    " failures INTEGER NOT NULL,"
    " next_retry_ns INTEGER NOT NULL,"
    " PRIMARY KEY(path, rule_key)"
    ") WITHOUT ROWID;",
    // 1 -> 2: redelivery requests. AUTOINCREMENT: an id is never given
    // again, so the service can tell a request it applied from a new one.
    "CREATE TABLE requests("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " path TEXT NOT NULL,"
    " rule_key INTEGER,"
    " requested_at_ns INTEGER NOT NULL"
    ");",
};
constexpr int kSchemaVersion = static_cast<int>(kMigrations.size());

using SteadyClock = std::chrono::steady_clock;
// Group commit: a transaction once the oldest queued change is this old...
constexpr auto kBatchDelay = std::chrono::milliseconds(100);
// ...or this many paths are queued; a transaction holds at most this many,
// which also bounds the WAL between checkpoints.
constexpr std::size_t kBatchRecords = 4096;
// After a failed write the next attempt waits kBatchDelay, doubling up to
// this, so a full disk is reported a few times a minute, not ten a second.
constexpr auto kRetryMax = std::chrono::seconds(10);
constexpr int kBusyTimeoutMs = 5000;

// One prepared statement; parameters are bound, never pasted into SQL.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& bind(int i, std::string_view v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Statement& bindOptional(int i, std::optional<std::int64_t> v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // Steps once; SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  // Runs a statement that returns no rows and makes it ready for the next
  // use: SQLITE_DONE or an error code.
  int run() {
    const int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    return rc;
  }
  void reset() { sqlite3_reset(stmt_); }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p == nullptr ? std::string()
                        : std::string(reinterpret_cast<const char*>(p),
                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

WallTime wallFromNs(std::int64_t ns) { return WallTime(std::chrono::nanoseconds(ns)); }
std::int64_t nsFromWall(WallTime t) { return t.time_since_epoch().count(); }

// The columns of kFileColumns (path first), and of kRuleColumns.
constexpr const char* kFileColumns =
    "path, hash, handled, dev, ino, size, mtime_ns, ctime_ns, taken_at_ns, grp";
constexpr const char* kRuleColumns =
    "path, rule_key, delivered_at_ns, target, failures, next_retry_ns";

LedgerRecord fileRow(const Statement& files) {
  LedgerRecord r;
  r.hash = files.text(1);
  r.handled = files.integer(2) != 0;
  r.identity.dev = static_cast<std::uint64_t>(files.integer(3));
  r.identity.ino = static_cast<std::uint64_t>(files.integer(4));
  r.identity.size = files.integer(5);
  r.identity.mtimeNs = files.integer(6);
  r.identity.ctimeNs = files.integer(7);
  r.takenAt = wallFromNs(files.integer(8));
  r.group = static_cast<std::int32_t>(files.integer(9));
  return r;
}

RuleState ruleRow(const Statement& rules) {
  RuleState s;
  s.key = rules.integer(1);
  s.deliveredAt = wallFromNs(rules.integer(2));
  s.target = rules.text(3);
  s.failures = static_cast<std::int32_t>(rules.integer(4));
  s.nextRetry = wallFromNs(rules.integer(5));
  return s;
}

Redelivery requestRow(const Statement& requests) {
  Redelivery r;
  r.id = requests.integer(0);
  r.path = requests.text(1);
  if (!requests.isNull(2)) r.rule = requests.integer(2);
  r.requestedAt = wallFromNs(requests.integer(3));
  return r;
}

// What the file at a path is, judged from its first 100 bytes (the SQLite
// header) without opening it as a database.
enum class FileKind { kAbsent, kEmpty, kOurs, kAdoptable, kForeign, kNotSqlite };

Error inspectFile(const std::string& path, FileKind* kind) {
  FileInfo st;
  if (Error err = fileStatus(path, &st); !err.ok()) {
    if (err.isNotFound()) {
      *kind = FileKind::kAbsent;
      return Error();
    }
    const std::size_t colon = err.text().find(": ");
    return Error::msg("open ledger " + path + ": " +
                      (colon == std::string::npos ? err.text() : err.text().substr(colon + 2)));
  }
  if (st.isDirectory) return Error::msg("open ledger " + path + ": is a directory");
  if (st.size == 0) {
    *kind = FileKind::kEmpty;
    return Error();
  }
  std::string head;
  // A read that fails part way leaves a short header: not a database.
  if (Error err = readFile(path, 100, &head, "open ledger " + path);
      !err.ok() && err.text().rfind("read ", 0) != 0) {
    return err;
  }
  const unsigned char* header = reinterpret_cast<const unsigned char*>(head.data());
  const std::size_t got = head.size();
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  if (got < 100 || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    *kind = FileKind::kNotSqlite;
    return Error();
  }
  auto be32 = [&](int at) {
    return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 |
           std::uint32_t{header[at + 2]} << 8 | std::uint32_t{header[at + 3]};
  };
  // Our ledgers are created in rollback mode and switched to WAL after the
  // creating transaction, so the main file's header always carries our id.
  // A file without an id is taken over only if it is in rollback mode (a
  // WAL file may hold tables its header does not show) and has no tables.
  const std::uint32_t appId = be32(68);
  const bool walMode = header[18] == 2;
  if (appId == kApplicationId) {
    *kind = FileKind::kOurs;
  } else if (appId == 0 && !walMode) {
    *kind = FileKind::kAdoptable;
  } else {
    *kind = FileKind::kForeign;
  }
  return Error();
}

// Refuses what is not a ledger and never will be one.
Error refuseForeign(const std::string& path, FileKind kind) {
  if (kind == FileKind::kNotSqlite) {
    return Error::msg("open ledger " + path + ": not a ledger (not an SQLite database)");
  }
  if (kind == FileKind::kForeign) {
    return Error::msg("open ledger " + path +
                      ": not a ledger (an SQLite database of another program)");
  }
  return Error();
}

// What the command line opens must be a ledger already: it never sets one up.
Error requireLedger(const std::string& path) {
  FileKind kind = FileKind::kAbsent;
  if (Error e = inspectFile(path, &kind); !e.ok()) return e;
  if (kind == FileKind::kAbsent) return Error::msg("open ledger " + path + ": no such file");
  if (Error e = refuseForeign(path, kind); !e.ok()) return e;
  if (kind != FileKind::kOurs) {
    return Error::msg("open ledger " + path + ": not a ledger yet (nothing written to it)");
  }
  return Error();
}

Error newerSchema(const std::string& path, std::int64_t version) {
  return Error::msg("open ledger " + path +
                    ": written by a newer version of dravel (schema version " +
                    std::to_string(version) + ", this version knows up to " +
                    std::to_string(kSchemaVersion) + ")");
}

Error queryInt(sqlite3* db, const char* sql, std::int64_t* value) {
  Statement s;
  if (s.prepare(db, sql) != SQLITE_OK || s.step() != SQLITE_ROW) {
    return Error::msg(sqlite3_errmsg(db));
  }
  *value = s.integer(0);
  return Error();
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An open ledger file with the statements the writer uses. Used by one
// thread at a time: the opening one, then the writer.
class LedgerFile {
 public:
  ~LedgerFile() {
    // Statements first: a connection with live statements does not close.
    upsertFile_.reset();
    deleteFile_.reset();
    deleteRules_.reset();
    insertRule_.reset();
    deleteRequest_.reset();
    sqlite3_close(db_);
  }

  // Opens (creating, adopting or migrating) the ledger at `path`; never
  // writes to a file it refuses.
  static Error open(const std::string& path, std::unique_ptr<LedgerFile>* out);

  // Reads every record into `into` with load().
  Error loadInto(MemoryLedger& into);

  // Writes the records of `paths` as `from` holds them now (a missing
  // record deletes the path's rows) and deletes the redelivery requests
  // `applied`, in one transaction. With `wipe` the file's rows are removed
  // first.
  Error write(const MemoryLedger& from, std::vector<std::string>::const_iterator begin,
              std::vector<std::string>::const_iterator end, bool wipe,
              const std::vector<std::int64_t>& applied = {});

  // Adds a redelivery request in a transaction of its own; sets its id.
  Error insertRequest(Redelivery* request);

  // True once the file at the path is no longer the one open (removed or
  // replaced behind our back): SQLite would keep writing to the lost inode.
  bool moved() {
    int moved = 0;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
  }

 private:
  explicit LedgerFile(std::string path) : path_(std::move(path)) {}

  Error fail(const std::string& what) const {
    return Error::msg(what + " " + path_ + ": " + sqlite3_errmsg(db_));
  }
  Error exec(const char* sql, const char* what) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(what);
    return Error();
  }
  Error intPragma(const char* name, std::int64_t* value);
  Error migrate();
  Error prepareWriters();
  Error writeOne(const std::string& path, const std::optional<LedgerRecord>& record);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> upsertFile_, deleteFile_, deleteRules_, insertRule_, deleteRequest_;
};

Error LedgerFile::intPragma(const char* name, std::int64_t* value) {
  if (!queryInt(db_, (std::string("PRAGMA ") + name).c_str(), value).ok()) {
    return fail("open ledger");
  }
  return Error();
}

Error LedgerFile::open(const std::string& path, std::unique_ptr<LedgerFile>* out) {
  const std::string dir = directoryOf(path);
  FileInfo st;
  if (!fileStatus(dir, &st).ok() || !st.isDirectory) {
    return Error::msg("open ledger " + path + ": directory " + dir + " does not exist");
  }
  FileKind kind = FileKind::kAbsent;
  if (Error e = inspectFile(path, &kind); !e.ok()) return e;
  if (Error e = refuseForeign(path, kind); !e.ok()) return e;

  std::unique_ptr<LedgerFile> f(new LedgerFile(path));
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &f->db_, flags, nullptr) != SQLITE_OK) {
    return f->fail("open ledger");
  }
  sqlite3_extended_result_codes(f->db_, 1);
  sqlite3_busy_timeout(f->db_, kBusyTimeoutMs);
  if (sqlite3_db_readonly(f->db_, "main") == 1) {
    return Error::msg("open ledger " + path + ": not writable");
  }
  if (kind == FileKind::kAdoptable) {
    // An SQLite file without our id: ours to set up only if it is empty.
    Statement s;
    if (s.prepare(f->db_, "SELECT count(*) FROM sqlite_schema") != SQLITE_OK ||
        s.step() != SQLITE_ROW) {
      return f->fail("open ledger");
    }
    if (s.integer(0) != 0) {
      return Error::msg("open ledger " + path +
                        ": not a ledger (an SQLite database of another program)");
    }
  }
  if (Error e = f->migrate(); !e.ok()) return e;
  // After the creating transaction, so the id is in the main file (above).
  {
    Statement s;
    if (s.prepare(f->db_, "PRAGMA journal_mode=WAL") != SQLITE_OK || s.step() != SQLITE_ROW) {
      return f->fail("open ledger");
    }
    // A file system without shared memory keeps the rollback journal: slower
    // commits, the same safety.
    if (const std::string mode = s.text(0); mode != "wal") {
      log.warningln("ledger " + path + ": no WAL journal here, using " + mode);
    }
  }
  if (Error e = f->exec("PRAGMA synchronous=FULL", "open ledger"); !e.ok()) return e;
  // Keeps the WAL from staying at its largest size after a checkpoint.
  if (Error e = f->exec("PRAGMA journal_size_limit=67108864", "open ledger"); !e.ok()) return e;
  if (Error e = f->prepareWriters(); !e.ok()) return e;
  *out = std::move(f);
  return Error();
}

Error LedgerFile::migrate() {
  // Read and changed inside one write transaction, so two processes opening
  // a new file at once do not both create the tables.
  if (Error e = exec("BEGIN IMMEDIATE", "open ledger"); !e.ok()) return e;
  auto rollback = [&](Error e) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  };
  std::int64_t version = 0;
  std::int64_t appId = 0;
  if (Error e = intPragma("user_version", &version); !e.ok()) return rollback(e);
  if (Error e = intPragma("application_id", &appId); !e.ok()) return rollback(e);
  if (version > kSchemaVersion) return rollback(newerSchema(path_, version));
  if (version == kSchemaVersion && static_cast<std::uint32_t>(appId) == kApplicationId) {
    return exec("COMMIT", "open ledger");
  }
  for (auto v = version; v < kSchemaVersion; ++v) {
    if (Error e = exec(kMigrations[static_cast<std::size_t>(v)], "create ledger"); !e.ok()) {
      return rollback(e);
    }
  }
  // Constants of this program, not outside input: PRAGMA takes no parameters.
  const std::string ids = "PRAGMA application_id=" +
                          std::to_string(static_cast<std::int32_t>(kApplicationId)) +
                          ";PRAGMA user_version=" + std::to_string(kSchemaVersion);
  if (Error e = exec(ids.c_str(), "create ledger"); !e.ok()) return rollback(e);
  if (Error e = exec("COMMIT", "create ledger"); !e.ok()) return rollback(e);
  return Error();
}

Error LedgerFile::prepareWriters() {
  upsertFile_ = std::make_unique<Statement>();
  deleteFile_ = std::make_unique<Statement>();
  deleteRules_ = std::make_unique<Statement>();
  insertRule_ = std::make_unique<Statement>();
  deleteRequest_ = std::make_unique<Statement>();
  if (deleteRequest_->prepare(db_, "DELETE FROM requests WHERE id = ?1") != SQLITE_OK ||
      upsertFile_->prepare(db_,
                           "INSERT OR REPLACE INTO files(path, hash, handled, dev, ino, size,"
                           " mtime_ns, ctime_ns, taken_at_ns, grp)"
                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)") != SQLITE_OK ||
      deleteFile_->prepare(db_, "DELETE FROM files WHERE path = ?1") != SQLITE_OK ||
      deleteRules_->prepare(db_, "DELETE FROM rules WHERE path = ?1") != SQLITE_OK ||
      insertRule_->prepare(db_,
                           "INSERT INTO rules(path, rule_key, delivered_at_ns, target, failures,"
                           " next_retry_ns) VALUES(?1, ?2, ?3, ?4, ?5, ?6)") != SQLITE_OK) {
    return fail("open ledger");
  }
  return Error();
}

Error LedgerFile::loadInto(MemoryLedger& into) {
  Statement files, rules;
  if (files.prepare(
          db_, (std::string("SELECT ") + kFileColumns + " FROM files ORDER BY path").c_str()) !=
          SQLITE_OK ||
      rules.prepare(db_,
                    (std::string("SELECT ") + kRuleColumns + " FROM rules ORDER BY path, rule_key")
                        .c_str()) != SQLITE_OK) {
    return fail("read ledger");
  }
  // Both tables in path order: the rule rows of a file follow one another.
  int rulesRc = rules.step();
  std::string rulePath = rulesRc == SQLITE_ROW ? rules.text(0) : std::string();
  int rc;
  while ((rc = files.step()) == SQLITE_ROW) {
    std::string path = files.text(0);
    LedgerRecord r = fileRow(files);
    // Rule rows without a file row (none are written) are passed over.
    while (rulesRc == SQLITE_ROW && rulePath <= path) {
      if (rulePath == path) r.rules.push_back(ruleRow(rules));
      rulesRc = rules.step();
      if (rulesRc == SQLITE_ROW) rulePath = rules.text(0);
    }
    into.load(path, std::move(r));
  }
  if (rc != SQLITE_DONE) return fail("read ledger");
  if (rulesRc != SQLITE_DONE && rulesRc != SQLITE_ROW) return fail("read ledger");
  return Error();
}

Error LedgerFile::writeOne(const std::string& path, const std::optional<LedgerRecord>& record) {
  if (deleteRules_->bind(1, path).run() != SQLITE_DONE) return fail("write ledger");
  if (!record) {
    if (deleteFile_->bind(1, path).run() != SQLITE_DONE) return fail("write ledger");
    return Error();
  }
  const LedgerRecord& r = *record;
  upsertFile_->bind(1, path)
      .bind(2, r.hash)
      .bind(3, std::int64_t{r.handled})
      .bind(4, static_cast<std::int64_t>(r.identity.dev))
      .bind(5, static_cast<std::int64_t>(r.identity.ino))
      .bind(6, r.identity.size)
      .bind(7, r.identity.mtimeNs)
      .bind(8, r.identity.ctimeNs)
      .bind(9, nsFromWall(r.takenAt))
      .bind(10, std::int64_t{r.group});
  if (upsertFile_->run() != SQLITE_DONE) return fail("write ledger");
  for (const RuleState& s : r.rules) {
    insertRule_->bind(1, path)
        .bind(2, s.key)
        .bind(3, nsFromWall(s.deliveredAt))
        .bind(4, s.target)
        .bind(5, std::int64_t{s.failures})
        .bind(6, nsFromWall(s.nextRetry));
    if (insertRule_->run() != SQLITE_DONE) return fail("write ledger");
  }
  return Error();
}

Error LedgerFile::write(const MemoryLedger& from, std::vector<std::string>::const_iterator begin,
                        std::vector<std::string>::const_iterator end, bool wipe,
                        const std::vector<std::int64_t>& applied) {
  if (Error e = exec("BEGIN IMMEDIATE", "write ledger"); !e.ok()) return e;
  Error err;
  if (wipe) err = exec("DELETE FROM rules; DELETE FROM files", "write ledger");
  for (auto it = begin; err.ok() && it != end; ++it) err = writeOne(*it, from.lookup(*it));
  for (auto it = applied.begin(); err.ok() && it != applied.end(); ++it) {
    if (deleteRequest_->bind(1, *it).run() != SQLITE_DONE) err = fail("write ledger");
  }
  if (err.ok()) err = exec("COMMIT", "write ledger");
  // A failed statement or COMMIT may leave the transaction open (a full
  // disk does): end it, so the next attempt starts clean.
  if (!err.ok() && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return err;
}

Error LedgerFile::insertRequest(Redelivery* request) {
  Statement insert;
  if (insert.prepare(db_,
                     "INSERT INTO requests(path, rule_key, requested_at_ns) VALUES(?1, ?2, ?3)") !=
      SQLITE_OK) {
    return fail("write ledger");
  }
  request->requestedAt = nowMoment().wall;
  insert.bind(1, request->path)
      .bindOptional(2, request->rule)
      .bind(3, nsFromWall(request->requestedAt));
  // A single statement is its own transaction; the busy timeout waits for
  // the service's writer.
  if (insert.run() != SQLITE_DONE) return fail("write ledger");
  request->id = sqlite3_last_insert_rowid(db_);
  return Error();
}

// A connection that only reads: `dravel explain`, and the service's look at
// the redelivery requests. Never creates, migrates or changes the file.
class ReadConnection {
 public:
  ~ReadConnection() {
    requests_.reset();
    sqlite3_close(db_);
  }

  static Error open(const std::string& path, std::unique_ptr<ReadConnection>* out);

  // Runs `body` inside one read transaction, so what it reads is one state.
  Error read(const std::function<Error()>& body);
  // Of a path, or every one when `path` is empty; oldest first.
  Error requests(const std::string& path, std::vector<Redelivery>* out);
  Error record(const std::string& path, std::optional<LedgerRecord>* out);

  bool moved() {
    int moved = 0;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
  }

 private:
  explicit ReadConnection(std::string path) : path_(std::move(path)) {}
  Error fail(const std::string& what) const {
    return Error::msg(what + " " + path_ + ": " + sqlite3_errmsg(db_));
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::int64_t version_ = 0;
  std::unique_ptr<Statement> requests_;  // every request, prepared once
};

Error ReadConnection::open(const std::string& path, std::unique_ptr<ReadConnection>* out) {
  // No look at the header here (the command line's caller makes it): a
  // descriptor of the file closed in the service would drop the POSIX locks
  // its writer holds, and another process could then checkpoint and delete
  // the WAL under it.
  std::unique_ptr<ReadConnection> c(new ReadConnection(path));
  // Not SQLITE_OPEN_READONLY: a read-only connection cannot remove the
  // -wal and -shm files it had to create beside a ledger no service holds,
  // and would leave them behind. query_only keeps this one from changing
  // anything; a file it may not write is opened read-only all the same.
  if (sqlite3_open_v2(path.c_str(), &c->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    return c->fail("open ledger");
  }
  sqlite3_extended_result_codes(c->db_, 1);
  sqlite3_busy_timeout(c->db_, kBusyTimeoutMs);
  if (sqlite3_exec(c->db_, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return c->fail("open ledger");
  }
  std::int64_t appId = 0;
  if (!queryInt(c->db_, "PRAGMA application_id", &appId).ok() ||
      !queryInt(c->db_, "PRAGMA user_version", &c->version_).ok()) {
    return c->fail("open ledger");
  }
  if (static_cast<std::uint32_t>(appId) != kApplicationId) {
    return Error::msg("open ledger " + path + ": not a ledger");
  }
  if (c->version_ > kSchemaVersion) return newerSchema(path, c->version_);
  *out = std::move(c);
  return Error();
}

Error ReadConnection::read(const std::function<Error()>& body) {
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("read ledger");
  }
  Error err = body();
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return err;
}

Error ReadConnection::requests(const std::string& path, std::vector<Redelivery>* out) {
  out->clear();
  if (version_ < 2) return Error();  // written before requests existed
  constexpr const char* kSelect = "SELECT id, path, rule_key, requested_at_ns FROM requests";
  Statement one;
  Statement* s = requests_.get();
  if (!path.empty()) {
    if (one.prepare(db_, (std::string(kSelect) + " WHERE path = ?1 ORDER BY id").c_str()) !=
        SQLITE_OK) {
      return fail("read ledger");
    }
    one.bind(1, path);
    s = &one;
  } else if (s == nullptr) {
    requests_ = std::make_unique<Statement>();
    if (requests_->prepare(db_, (std::string(kSelect) + " ORDER BY id").c_str()) != SQLITE_OK) {
      requests_.reset();
      return fail("read ledger");
    }
    s = requests_.get();
  }
  int rc;
  while ((rc = s->step()) == SQLITE_ROW) out->push_back(requestRow(*s));
  s->reset();  // for the next pass
  if (rc != SQLITE_DONE) return fail("read ledger");
  return Error();
}

Error ReadConnection::record(const std::string& path, std::optional<LedgerRecord>* out) {
  out->reset();
  Statement files, rules;
  if (files.prepare(
          db_, (std::string("SELECT ") + kFileColumns + " FROM files WHERE path = ?1").c_str()) !=
          SQLITE_OK ||
      rules.prepare(db_, (std::string("SELECT ") + kRuleColumns +
                          " FROM rules WHERE path = ?1 ORDER BY rule_key")
                             .c_str()) != SQLITE_OK) {
    return fail("read ledger");
  }
  int rc = files.bind(1, path).step();
  if (rc == SQLITE_DONE) return Error();
  if (rc != SQLITE_ROW) return fail("read ledger");
  LedgerRecord r = fileRow(files);
  rules.bind(1, path);
  while ((rc = rules.step()) == SQLITE_ROW) r.rules.push_back(ruleRow(rules));
  if (rc != SQLITE_DONE) return fail("read ledger");
  *out = std::move(r);
  return Error();
}

class SqliteLedger : public Ledger {
 public:
  SqliteLedger(std::string path, std::unique_ptr<LedgerFile> file)
      : path_(std::move(path)), file_(std::move(file)) {}
  ~SqliteLedger() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
  }

  Error load() { return file_->loadInto(memory_); }
  void start() {
    writer_ = std::thread([this] { run(); });
  }

  std::optional<LedgerRecord> lookup(const std::string& path) const override {
    return memory_.lookup(path);
  }
  void store(const std::string& path, LedgerRecord record) override {
    // The writer reads the record from memory when it writes the path, so
    // the file gets the latest state whatever the order of the two locks.
    memory_.store(path, std::move(record));
    mark(path);
  }
  void erase(const std::string& path) override {
    memory_.erase(path);
    mark(path);
  }
  void pruneDirectory(const std::string& dir, const ListedNames& present,
                      std::chrono::steady_clock::time_point listedAt) override {
    markChanges(memory_.pruneDirectoryChanges(dir, present, listedAt));
  }
  std::size_t settleListed(const std::string& dir, std::span<const DirEntry> entries,
                           std::int32_t group, std::vector<char>* settled) override {
    return memory_.settleListed(dir, entries, group, settled);
  }
  void retain(const std::function<bool(std::int32_t, std::int64_t)>& exists) override {
    markChanges(memory_.retainChanges(exists));
  }
  Error flush() override;
  std::size_t records() const override { return memory_.records(); }
  std::size_t owed() const override { return memory_.owed(); }
  std::vector<Redelivery> pendingRedeliveries() override;
  void applyRedelivery(const Redelivery& request) override;

 private:
  // `request`: an applied redelivery request to delete with the path.
  void mark(const std::string& path, std::optional<std::int64_t> request = std::nullopt);
  void markChanges(std::vector<MemoryLedger::Change> changes);
  void run();
  // Writes `paths` in transactions of at most kBatchRecords, the first also
  // deleting the applied `requests`; on an error, `*written` tells how many
  // paths were written.
  Error writeOut(const std::vector<std::string>& paths, const std::vector<std::int64_t>& requests,
                 std::size_t* written);
  Error reopen();

  const std::string path_;
  MemoryLedger memory_;  // thread-safe on its own
  // Used by the writer thread only once it runs.
  std::unique_ptr<LedgerFile> file_;

  // mu_, readMu_ and memory_'s lock are never held together, except
  // readMu_ with the others taken inside it by reopen(); logging happens
  // with none held.
  std::mutex mu_;
  std::condition_variable wake_;     // for the writer
  std::condition_variable flushed_;  // for flush()
  // Paths whose record changed since the writer last took them: unbounded,
  // but one entry per path at most and the memory store holds every record
  // anyway.
  std::unordered_set<std::string> dirty_;  // guarded by mu_
  SteadyClock::time_point firstDirtyAt_;   // guarded by mu_: when dirty_ became non-empty
  SteadyClock::time_point retryAt_;        // guarded by mu_: no attempt before, after a failure
  SteadyClock::duration retryDelay_{};     // guarded by mu_: zero while writes succeed
  // Redelivery requests applied whose deletion from the file is not yet
  // committed, and those of them the writer has taken.
  std::vector<std::int64_t> applied_;        // guarded by mu_
  std::unordered_set<std::int64_t> unseen_;  // guarded by mu_: applied, still in the file
  std::uint64_t flushWanted_ = 0;            // guarded by mu_
  std::uint64_t flushDone_ = 0;              // guarded by mu_
  Error flushResult_;                        // guarded by mu_: of the pass that served flushDone_
  bool stop_ = false;                        // guarded by mu_
  std::thread writer_;

  // The redelivery requests are read through a connection of their own,
  // used by one thread at a time (the rescan driver).
  std::mutex readMu_;
  std::unique_ptr<ReadConnection> reader_;  // guarded by readMu_; null: open at next use
  bool readFailing_ = false;                // guarded by readMu_: reported once per streak
};

std::vector<Redelivery> SqliteLedger::pendingRedeliveries() {
  std::vector<Redelivery> found;
  Error err;
  bool report = false;
  {
    std::lock_guard lock(readMu_);
    if (reader_ != nullptr && reader_->moved()) reader_.reset();
    if (reader_ == nullptr) err = ReadConnection::open(path_, &reader_);
    if (err.ok()) err = reader_->requests("", &found);
    if (!err.ok()) reader_.reset();
    report = !err.ok() && !readFailing_;
    readFailing_ = !err.ok();
  }
  if (!err.ok()) {
    if (report) errorln("Redelivery requests cannot be read:", err);
    return {};
  }
  std::lock_guard lock(mu_);
  // A request applied earlier stays in the file until the writer commits
  // its deletion. Ids are never given twice, so one no longer found is gone
  // for good.
  std::unordered_set<std::int64_t> still;
  std::erase_if(found, [&](const Redelivery& r) {
    if (unseen_.count(r.id) == 0) return false;
    still.insert(r.id);
    return true;
  });
  unseen_.swap(still);
  return found;
}

void SqliteLedger::applyRedelivery(const Redelivery& request) {
  std::optional<LedgerRecord> record = memory_.lookup(request.path);
  const std::string rule = request.rule ? std::to_string(*request.rule) : "all";
  if (record) {
    if (request.rule) {
      RuleState cleared;
      cleared.key = *request.rule;
      record->ruleFor(*request.rule) = cleared;
      memory_.store(request.path, std::move(*record));
    } else {
      memory_.erase(request.path);
    }
  }
  // Marking the path (even one without a record: writing it changes
  // nothing) has the writer delete the request with the change.
  mark(request.path, request.id);
  if (record) {
    log.infow("Файл будет обработан заново по запросу", "rule", rule, "src", request.path);
  } else {
    log.infow("Запрос повторной обработки: файла нет в журнале доставок", "rule", rule, "src",
              request.path);
  }
}

void SqliteLedger::mark(const std::string& path, std::optional<std::int64_t> request) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (request) {
      applied_.push_back(*request);
      unseen_.insert(*request);
    }
    if (dirty_.empty()) {
      firstDirtyAt_ = SteadyClock::now();
      wake = true;
    }
    dirty_.insert(path);
    wake = wake || dirty_.size() == kBatchRecords;
  }
  if (wake) wake_.notify_one();
}

void SqliteLedger::markChanges(std::vector<MemoryLedger::Change> changes) {
  if (changes.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (dirty_.empty()) firstDirtyAt_ = SteadyClock::now();
    for (auto& c : changes) dirty_.insert(std::move(c.path));
  }
  wake_.notify_one();
}

Error SqliteLedger::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = ++flushWanted_;
  wake_.notify_one();
  flushed_.wait(lock, [&] { return flushDone_ >= ticket; });
  return flushResult_;
}

Error SqliteLedger::reopen() {
  // Closing first lets SQLite remove the old -wal and -shm names, which
  // would otherwise be taken for the new file's. The request reader is
  // closed and kept closed meanwhile: the look at the new file's header
  // must not close a descriptor of a file a connection of ours holds POSIX
  // locks on (closing any descriptor drops them all).
  std::lock_guard readLock(readMu_);
  reader_.reset();
  file_.reset();
  std::unique_ptr<LedgerFile> f;
  if (Error e = LedgerFile::open(path_, &f); !e.ok()) return e;
  const std::vector<std::string> all = memory_.paths();
  if (Error e = f->write(memory_, all.begin(), all.end(), /*wipe=*/true); !e.ok()) return e;
  file_ = std::move(f);
  return Error();
}

Error SqliteLedger::writeOut(const std::vector<std::string>& paths,
                             const std::vector<std::int64_t>& requests, std::size_t* written) {
  *written = 0;
  if (file_ == nullptr || file_->moved()) {
    // The file went away (or a previous reopen failed): write a new one with
    // everything, which covers `paths` too.
    if (file_ != nullptr) {
      log.warningln("ledger " + path_ + ": the file was removed or replaced; writing it anew");
    }
    if (Error e = reopen(); !e.ok()) {
      return Error::msg(e.text() + " (the ledger file was removed or replaced; writing it anew)");
    }
    *written = paths.size();
    return Error();
  }
  // At least one transaction, for the requests.
  do {
    const std::size_t n = std::min(kBatchRecords, paths.size() - *written);
    const auto begin = paths.begin() + static_cast<std::ptrdiff_t>(*written);
    if (Error e = file_->write(memory_, begin, begin + static_cast<std::ptrdiff_t>(n), false,
                               *written == 0 ? requests : std::vector<std::int64_t>{});
        !e.ok()) {
      return e;
    }
    *written += n;
  } while (*written < paths.size());
  return Error();
}

void SqliteLedger::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || flushWanted_ != flushDone_ || !dirty_.empty(); });
    // Gather until the batch is due, unless a flush or the stop asks now.
    while (!stop_ && flushWanted_ == flushDone_) {
      const auto now = SteadyClock::now();
      if (now < retryAt_) {
        wake_.wait_until(lock, retryAt_);
        continue;
      }
      if (dirty_.size() >= kBatchRecords || now >= firstDirtyAt_ + kBatchDelay) break;
      wake_.wait_until(lock, firstDirtyAt_ + kBatchDelay);
    }
    const std::uint64_t serving = flushWanted_;
    const bool stopping = stop_;
    std::unordered_set<std::string> taken;
    taken.swap(dirty_);
    std::vector<std::int64_t> requests;
    requests.swap(applied_);
    lock.unlock();

    // In path order: neighbouring keys make the B-tree work cheaper.
    std::vector<std::string> paths;
    paths.reserve(taken.size());
    while (!taken.empty()) paths.push_back(std::move(taken.extract(taken.begin()).value()));
    std::sort(paths.begin(), paths.end());
    std::size_t written = 0;
    if (!paths.empty()) writeJournalFirst();
    const Error err =
        paths.empty() && requests.empty() ? Error() : writeOut(paths, requests, &written);
    if (!err.ok()) {
      errorf("{}; {} changes kept for the next attempt", err.text(), paths.size() - written);
    }

    lock.lock();
    if (err.ok()) {
      if (retryDelay_ != SteadyClock::duration::zero()) {
        retryDelay_ = SteadyClock::duration::zero();
        lock.unlock();
        log.infoln("ledger " + path_ + ": writing again");
        lock.lock();
      }
    } else {
      if (dirty_.empty()) firstDirtyAt_ = SteadyClock::now();
      for (std::size_t i = written; i < paths.size(); ++i) dirty_.insert(std::move(paths[i]));
      // The first batch deletes the requests: kept unless it was written.
      if (written == 0) applied_.insert(applied_.end(), requests.begin(), requests.end());
      retryDelay_ = std::min<SteadyClock::duration>(
          retryDelay_ == SteadyClock::duration::zero() ? kBatchDelay : 2 * retryDelay_, kRetryMax);
      retryAt_ = SteadyClock::now() + retryDelay_;
    }
    if (serving != flushDone_) {
      flushDone_ = serving;
      flushResult_ = err;
      flushed_.notify_all();
    }
    // At the stop the last attempt has been made: what failed is lost to
    // the file, like a crash, and was reported.
    if (stopping) break;
  }
}

}  // namespace

Error readSqliteLedger(const std::string& ledgerPath, const std::string& path,
                       std::optional<LedgerRecord>* record, std::vector<Redelivery>* waiting) {
  if (Error e = requireLedger(ledgerPath); !e.ok()) return e;
  std::unique_ptr<ReadConnection> c;
  if (Error e = ReadConnection::open(ledgerPath, &c); !e.ok()) return e;
  return c->read([&] {
    if (Error e = c->record(path, record); !e.ok()) return e;
    return c->requests(path, waiting);
  });
}

Error requestSqliteRedelivery(const std::string& ledgerPath, Redelivery* request) {
  // Never created here: a request in a new file would wait for a service
  // that keeps its ledger elsewhere.
  if (Error e = requireLedger(ledgerPath); !e.ok()) return e;
  std::unique_ptr<LedgerFile> file;
  // Brings a file of an earlier version up to the requests table.
  if (Error e = LedgerFile::open(ledgerPath, &file); !e.ok()) return e;
  return file->insertRequest(request);
}

Error openSqliteLedger(const std::string& path, std::unique_ptr<Ledger>* out) {
  out->reset();
  std::unique_ptr<LedgerFile> file;
  if (Error e = LedgerFile::open(path, &file); !e.ok()) return e;
  auto ledger = std::make_unique<SqliteLedger>(path, std::move(file));
  // Loading reads every page of both tables, so a damaged page fails here.
  // PRAGMA quick_check would add about half the load time again (1.2 s of
  // CPU at 1,000,000 records) to find only damage outside the tables.
  if (Error e = ledger->load(); !e.ok()) return e;
  ledger->start();
  *out = std::move(ledger);
  return Error();
}

}  // namespace dravel
