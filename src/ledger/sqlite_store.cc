// The ledger kept in an SQLite file: the file's connections and SQL. The
// records are held in memory above it and written behind (stored_ledger.h),
// every change by path, many paths per transaction (group commit).
//
// Durability: the file is in WAL mode with synchronous=FULL, so a committed
// transaction survives a process crash and a power loss alike. What a crash
// can lose is the changes not yet committed: the transaction being written
// and what arrived meanwhile (bounded, see LedgerOpenOptions), plus whatever
// a failing disk kept back (reported). A lost change means a file may be delivered
// again after a restart, never that one is skipped.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include "ledger/ledger.h"
#include "ledger/ledger_store.h"
#include "ledger/memory_ledger.h"
#include "ledger/sqlite_file_watch.h"
#include "ledger/sqlite_history.h"
#include "ledger/sqlite_schema.h"
#include "ledger/stored_ledger.h"
#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "platform/file_system.h"

namespace dravel {
namespace {

using sqlite::directoryOf;
using sqlite::FileKind;
using sqlite::fileRow;
using sqlite::inspectFile;
using sqlite::intentRow;
using sqlite::kApplicationId;
using sqlite::kBusyTimeoutMs;
using sqlite::kFileColumns;
using sqlite::kIntentColumns;
using sqlite::kRuleColumns;
using sqlite::kSchemaVersion;
using sqlite::migrate;
using sqlite::newerSchema;
using sqlite::nsFromWall;
using sqlite::queryInt;
using sqlite::refuseForeign;
using sqlite::requestRow;
using sqlite::requireLedger;
using sqlite::ruleRow;
using sqlite::Statement;

// Group commit: a transaction as soon as the writer is free, holding what
// arrived meanwhile (LedgerOpenOptions bounds how much). After a failing
// disk has kept changes back, a transaction holds at most this many paths,
// which also bounds the WAL between checkpoints.
constexpr std::size_t kBatchRecords = 4096;
// After a failed write the next attempt waits this, doubling up to kRetryMax,
// so a full disk is reported a few times a minute, not ten a second.
constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::seconds(10);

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
    deleteIntents_.reset();
    insertIntent_.reset();
    history_.reset();
    sqlite3_close(db_);
  }

  // Opens (creating, adopting or migrating) the ledger at `path`; never
  // writes to a file it refuses.
  // `history`: what the history table keeps; with a zero age no history
  // is written.
  static Error open(const std::string& path, HistoryLimits history,
                    std::unique_ptr<LedgerFile>* out);

  // Reads every record into `into` with load().
  Error loadInto(MemoryLedger& into);

  // Writes the records of `paths` as `from` holds them now (a missing
  // record deletes the path's rows), the command intents of those whose
  // `intentsOf` is true, and deletes the redelivery requests `applied`, in
  // one transaction. With `wipe` the file's rows are removed first.
  template <class It, class PathOf, class IntentsOf>
  Error write(const MemoryLedger& from, It begin, It end, PathOf pathOf, IntentsOf intentsOf,
              bool wipe, const std::vector<std::int64_t>& applied = {},
              const std::vector<HistoryEvent>& history = {}) {
    if (Error e = exec("BEGIN IMMEDIATE", "write ledger"); !e.ok()) return e;
    Error err;
    if (wipe)
      err = exec("DELETE FROM rules; DELETE FROM files; DELETE FROM intents", "write ledger");
    for (auto it = begin; err.ok() && it != end; ++it) {
      const std::string& path = pathOf(*it);
      err = writeOne(path, from.lookup(path));
      if (err.ok() && intentsOf(*it)) err = writeIntents(path, from.intents(path));
    }
    return finishWrite(std::move(err), applied, history);
  }

  // Adds a redelivery request in a transaction of its own; sets its id.
  Error insertRequest(Redelivery* request);

  // True once the file at the path is no longer the one open (removed or
  // replaced behind our back): SQLite would keep writing to the lost inode.
  bool moved() {
    int moved = 0;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
  }

  // True when the last failure found the file no (longer a whole) database.
  bool malformed() const { return isMalformedCode(failedCode_); }

  // The file is damaged: the close must not checkpoint the WAL into it.
  void dropWithoutCheckpoint() {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }

 private:
  explicit LedgerFile(std::string path) : path_(std::move(path)) {}

  Error fail(const std::string& what) const {
    failedCode_ = sqlite3_extended_errcode(db_);
    return Error::msg(what + " " + path_ + ": " + sqlite3_errmsg(db_));
  }
  Error exec(const char* sql, const char* what) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(what);
    return Error();
  }
  Error prepareWriters();
  Error writeOne(const std::string& path, const std::optional<LedgerRecord>& record);
  Error writeIntents(const std::string& path, const std::vector<CommandIntent>& intents);
  // Deletes the `applied` requests, appends `history` and commits, unless
  // `err`.
  Error finishWrite(Error err, const std::vector<std::int64_t>& applied,
                    const std::vector<HistoryEvent>& history);

  std::string path_;
  sqlite3* db_ = nullptr;
  mutable int failedCode_ = SQLITE_OK;
  std::unique_ptr<Statement> upsertFile_, deleteFile_, deleteRules_, insertRule_, deleteRequest_,
      deleteIntents_, insertIntent_;

 public:
  // Null when no history is written.
  std::unique_ptr<sqlite::HistoryWriter> history_;
};

Error LedgerFile::open(const std::string& path, HistoryLimits history,
                       std::unique_ptr<LedgerFile>* out) {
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
  if (Error e = migrate(f->db_, path); !e.ok()) return e;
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
  if (history.maxAge.count() != 0) {
    f->history_ = std::make_unique<sqlite::HistoryWriter>(history);
    if (Error e = f->history_->open(f->db_); !e.ok()) return e;
  }
  *out = std::move(f);
  return Error();
}

Error LedgerFile::prepareWriters() {
  upsertFile_ = std::make_unique<Statement>();
  deleteFile_ = std::make_unique<Statement>();
  deleteRules_ = std::make_unique<Statement>();
  insertRule_ = std::make_unique<Statement>();
  deleteRequest_ = std::make_unique<Statement>();
  deleteIntents_ = std::make_unique<Statement>();
  insertIntent_ = std::make_unique<Statement>();
  if (deleteRequest_->prepare(db_, "DELETE FROM requests WHERE id = ?1") != SQLITE_OK ||
      deleteIntents_->prepare(db_, "DELETE FROM intents WHERE path = ?1") != SQLITE_OK ||
      insertIntent_->prepare(db_,
                             "INSERT INTO intents(path, rule_key, since_ns, hash, held, pgid,"
                             " pg_started, pg_boot) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)") !=
          SQLITE_OK ||
      upsertFile_->prepare(db_,
                           "INSERT OR REPLACE INTO files(path, hash, handled, dev, ino, size,"
                           " mtime_ns, ctime_ns, taken_at_ns, grp, quarantined_from)"
                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)") != SQLITE_OK ||
      deleteFile_->prepare(db_, "DELETE FROM files WHERE path = ?1") != SQLITE_OK ||
      deleteRules_->prepare(db_, "DELETE FROM rules WHERE path = ?1") != SQLITE_OK ||
      insertRule_->prepare(db_,
                           "INSERT INTO rules(path, rule_key, delivered_at_ns, target, failures,"
                           " next_retry_ns, last_error) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)") !=
          SQLITE_OK) {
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
  // After the records: loading a record ends no intent.
  Statement intents;
  if (intents.prepare(db_, (std::string("SELECT ") + kIntentColumns + " FROM intents").c_str()) !=
      SQLITE_OK) {
    return fail("read ledger");
  }
  while ((rc = intents.step()) == SQLITE_ROW) into.loadIntent(intents.text(0), intentRow(intents));
  if (rc != SQLITE_DONE) return fail("read ledger");
  return Error();
}

Error LedgerFile::writeIntents(const std::string& path, const std::vector<CommandIntent>& intents) {
  if (deleteIntents_->bind(1, path).run() != SQLITE_DONE) return fail("write ledger");
  for (const CommandIntent& i : intents) {
    insertIntent_->bind(1, path)
        .bind(2, i.rule)
        .bind(3, nsFromWall(i.since))
        .bind(4, i.hash)
        .bind(5, std::int64_t{i.held})
        .bind(6, i.group.group)
        .bind(7, i.group.startedAt)
        .bind(8, i.group.boot);
    if (insertIntent_->run() != SQLITE_DONE) return fail("write ledger");
  }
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
      .bind(10, std::int64_t{r.group})
      .bind(11, r.quarantinedFrom);
  if (upsertFile_->run() != SQLITE_DONE) return fail("write ledger");
  for (const RuleState& s : r.rules) {
    insertRule_->bind(1, path)
        .bind(2, s.key)
        .bind(3, nsFromWall(s.deliveredAt))
        .bind(4, s.target)
        .bind(5, std::int64_t{s.failures})
        .bind(6, nsFromWall(s.nextRetry))
        .bind(7, s.lastError);
    if (insertRule_->run() != SQLITE_DONE) return fail("write ledger");
  }
  return Error();
}

Error LedgerFile::finishWrite(Error err, const std::vector<std::int64_t>& applied,
                              const std::vector<HistoryEvent>& history) {
  for (auto it = applied.begin(); err.ok() && it != applied.end(); ++it) {
    if (deleteRequest_->bind(1, *it).run() != SQLITE_DONE) err = fail("write ledger");
  }
  if (err.ok() && history_ != nullptr && !history.empty()) err = history_->append(history);
  if (err.ok()) err = exec("COMMIT", "write ledger");
  if (history_ != nullptr) {
    if (err.ok()) {
      history_->committed();
    } else {
      history_->rolledBack();
    }
  }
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
  Error intents(const std::string& path, std::vector<CommandIntent>* out);

  bool moved() {
    int moved = 0;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
  }

  bool malformed() const { return isMalformedCode(failedCode_); }

 private:
  explicit ReadConnection(std::string path) : path_(std::move(path)) {}
  Error fail(const std::string& what) const {
    failedCode_ = sqlite3_extended_errcode(db_);
    return Error::msg(what + " " + path_ + ": " + sqlite3_errmsg(db_));
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  mutable int failedCode_ = SQLITE_OK;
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
          db_,
          ("SELECT " + sqlite::fileColumnsOf(version_) + " FROM files WHERE path = ?1").c_str()) !=
          SQLITE_OK ||
      rules.prepare(db_, ("SELECT " + sqlite::ruleColumnsOf(version_) +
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

Error ReadConnection::intents(const std::string& path, std::vector<CommandIntent>* out) {
  out->clear();
  if (version_ < sqlite::kIntentsSince) return Error();  // written before intents existed
  Statement s;
  if (s.prepare(db_, ("SELECT " + sqlite::intentColumnsOf(version_) +
                      " FROM intents WHERE path = ?1 ORDER BY rule_key")
                         .c_str()) != SQLITE_OK) {
    return fail("read ledger");
  }
  s.bind(1, path);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out->push_back(intentRow(s));
  if (rc != SQLITE_DONE) return fail("read ledger");
  return Error();
}

class SqliteStore final : public LedgerStore {
 public:
  SqliteStore(std::string path, std::unique_ptr<LedgerFile> file, HistoryLimits history)
      : path_(std::move(path)), file_(std::move(file)), history_(history), watch_(path_) {
    watch_.noteWritten();
    noteHistory();
  }

  Error load(MemoryLedger* into) override { return file_->loadInto(*into); }
  Error write(const WriteBatch& batch, const MemoryLedger& current, std::size_t* written) override;
  bool reachable() const override { return true; }
  std::optional<LedgerRecord> fetch(const std::string& path) override;
  Error redeliveryRequests(std::vector<Redelivery>* out) override;
  bool wantsRewrite() const override { return rewriteWanted_; }
  std::uint64_t historyBytes() const override { return historyBytes_; }
  std::uint64_t historyPruned() const override { return historyPruned_ + prunedBefore_; }
  Error openHistoryReader(std::unique_ptr<HistoryReader>* out) override {
    return sqlite::openHistoryReader(path_, /*lookFirst=*/false, out);
  }

 private:
  // The writer's: what the file's history holds now, for other threads.
  void noteHistory() {
    if (file_ == nullptr || file_->history_ == nullptr) return;
    historyBytes_ = file_->history_->bytes();
    historyPruned_ = file_->history_->pruned();
  }
  // Writes `batch` in transactions of at most kBatchRecords, the first also
  // deleting the applied requests.
  Error writeOut(const WriteBatch& batch, const MemoryLedger& current, std::size_t* written);
  Error reopen(const MemoryLedger& current, bool damaged);
  // Writes everything anew when the file is no longer the one written;
  // false when it is.
  bool rewriteIfLost(const MemoryLedger& current, Error* err);

  const std::string path_;
  // Used by the writer thread only once it runs.
  std::unique_ptr<LedgerFile> file_;
  const HistoryLimits history_;
  std::atomic<std::uint64_t> historyBytes_{0};
  std::atomic<std::uint64_t> historyPruned_{0};  // by the file open now
  std::uint64_t prunedBefore_ = 0;               // the writer's: by files replaced
  bool failing_ = false;                         // the writer's: the last write failed
  bool lost_ = false;               // the writer's: reported lost, not yet written anew
  std::vector<std::string> stale_;  // the writer's: names of the lost file left to remove
  SqliteFileWatch watch_;
  // Seen by the request reader: the writer is wanted even with nothing queued.
  std::atomic<bool> rewriteWanted_{false};

  // The redelivery requests (and fetches) are read through a connection of
  // their own, used by one thread at a time. readMu_ is taken before the
  // writer's reopen closes it; no other lock of the ledger is held with it.
  std::mutex readMu_;
  std::unique_ptr<ReadConnection> reader_;  // guarded by readMu_; null: open at next use
};

Error SqliteStore::redeliveryRequests(std::vector<Redelivery>* out) {
  out->clear();
  std::lock_guard lock(readMu_);
  // A damaged or lost file is the writer's to report and write anew; its
  // requests, if any survive, are read from the new file.
  if (watch_.damage().kind != FileDamage::kNone) {
    reader_.reset();
    rewriteWanted_ = true;
    return Error();
  }
  if (reader_ != nullptr && reader_->moved()) reader_.reset();
  Error err;
  if (reader_ == nullptr) err = ReadConnection::open(path_, &reader_);
  if (err.ok()) err = reader_->requests("", out);
  if (!err.ok()) {
    const bool malformed = reader_ != nullptr && reader_->malformed();
    // A reader still on a file the writer has since replaced saw the damage
    // the writer reported: the new file is read at the next look.
    const bool stale = reader_ != nullptr && reader_->moved();
    reader_.reset();
    out->clear();
    if (stale) return Error();
    if (malformed) {
      watch_.noteMalformed(err.text());
      rewriteWanted_ = true;
      return Error();
    }
  }
  return err;
}

std::optional<LedgerRecord> SqliteStore::fetch(const std::string& path) {
  std::lock_guard lock(readMu_);
  if (reader_ != nullptr && reader_->moved()) reader_.reset();
  Error err;
  if (reader_ == nullptr) err = ReadConnection::open(path_, &reader_);
  std::optional<LedgerRecord> record;
  if (err.ok()) err = reader_->record(path, &record);
  if (!err.ok()) {
    reader_.reset();
    errorln("ledger " + path_ + ": cannot read " + path + ":", err);
    return std::nullopt;
  }
  return record;
}

Error SqliteStore::reopen(const MemoryLedger& current, bool damaged) {
  // The request reader is closed and kept closed meanwhile: the look at the
  // new file's header must not close a descriptor of a file a connection of
  // ours holds POSIX locks on (closing any descriptor drops them all).
  std::lock_guard readLock(readMu_);
  reader_.reset();
  if (file_ != nullptr) {
    // A damaged file's WAL is not written back into it: nothing of it is
    // worth keeping, what it held is in memory.
    if (damaged) file_->dropWithoutCheckpoint();
    file_.reset();
    // A connection whose file moved leaves its WAL and shared memory at the
    // names when it closes (SQLite neither checkpoints nor deletes them
    // then); the next file opened at the name would take them for its own.
    stale_ = {path_ + "-wal", path_ + "-shm"};
    if (damaged) stale_.push_back(path_);  // a file replacing ours is not ours to remove
  }
  // Until every one is gone, whatever the attempt.
  while (!stale_.empty()) {
    if (Error e = removeFile(stale_.back()); !e.ok() && !e.isNotFound()) {
      return Error::msg("write ledger " + path_ + ": " + e.text());
    }
    stale_.pop_back();
  }
  std::unique_ptr<LedgerFile> f;
  if (Error e = LedgerFile::open(path_, history_, &f); !e.ok()) return e;
  const std::vector<std::string> all = current.paths();
  // The intents of paths without a record too.
  const bool intents = current.anyIntents();
  if (Error e = f->write(
          current, all.begin(), all.end(),
          [](const std::string& p) -> const std::string& { return p; },
          [intents](const std::string&) { return intents; },
          /*wipe=*/true);
      !e.ok()) {
    return e;
  }
  prunedBefore_ += historyPruned_;
  historyPruned_ = 0;
  file_ = std::move(f);
  noteHistory();
  watch_.noteRewritten();
  return Error();
}

bool SqliteStore::rewriteIfLost(const MemoryLedger& current, Error* err) {
  FileDamage damage = watch_.damage();
  // SQLite tells a removed or replaced file apart where the file system
  // identity does not.
  if (damage.kind == FileDamage::kNone && file_ != nullptr && file_->moved()) {
    damage = {FileDamage::kGone, "removed or replaced"};
  }
  if (file_ != nullptr && damage.kind == FileDamage::kNone) return false;
  if (!lost_ && file_ != nullptr) {
    lost_ = true;
    noteLedgerDamaged(path_);
    if (damage.kind == FileDamage::kGone) {
      log.warningln("ledger " + path_ + ": the file was removed or replaced; writing it anew");
    } else {
      errorf(
          "ledger {}: the file is damaged ({}); writing it anew from the {} records held in "
          "memory",
          path_, damage.why, current.records());
    }
  }
  rewriteWanted_ = false;
  // A reopen that failed left no file: its retry finds it as it is now.
  const bool damaged = damage.kind == FileDamage::kDamaged;
  *err = reopen(current, damaged);
  if (!err->ok()) {
    *err = Error::msg(err->text() + (damaged ? " (the ledger file was damaged; writing it anew)"
                                             : " (the ledger file was removed or replaced; "
                                               "writing it anew)"));
    return true;
  }
  if (lost_) noteLedgerWhole(/*rewritten=*/true);
  lost_ = false;
  return true;
}

Error SqliteStore::writeOut(const WriteBatch& batch, const MemoryLedger& current,
                            std::size_t* written) {
  *written = 0;
  const std::size_t total = batch.changes.size();
  // A file gone, damaged (or a previous reopen failed): a new one with
  // everything covers the batch too.
  if (Error e; rewriteIfLost(current, &e)) {
    if (e.ok()) *written = total;
    return e;
  }
  // At least one transaction, for the requests.
  do {
    const std::size_t n = std::min(kBatchRecords, total - *written);
    const auto begin = batch.changes.begin() + static_cast<std::ptrdiff_t>(*written);
    if (Error e = file_->write(
            current, begin, begin + static_cast<std::ptrdiff_t>(n),
            [](const WriteBatch::Entry* entry) -> const std::string& { return entry->first; },
            [](const WriteBatch::Entry* entry) { return entry->second.intents; }, false,
            *written == 0 ? batch.appliedRequests : std::vector<std::int64_t>{},
            *written == 0 ? batch.history : std::vector<HistoryEvent>{});
        !e.ok()) {
      if (!file_->malformed()) return e;
      // Rewritten at once: the batch goes into the new file with the rest.
      watch_.noteMalformed(e.text());
      if (Error again; rewriteIfLost(current, &again)) {
        if (again.ok()) *written = total;
        return again;
      }
      return e;
    }
    *written += n;
  } while (*written < total);
  noteHistory();
  watch_.noteWritten();
  return Error();
}

Error SqliteStore::write(const WriteBatch& batch, const MemoryLedger& current,
                         std::size_t* written) {
  const Error err = writeOut(batch, current, written);
  if (!err.ok()) {
    errorf("{}; {} changes kept for the next attempt", err.text(), batch.changes.size() - *written);
  } else if (failing_) {
    log.infoln("ledger " + path_ + ": writing again");
  }
  failing_ = !err.ok();
  return err;
}

}  // namespace

Error readSqliteLedger(const std::string& ledgerPath, const std::string& path,
                       std::optional<LedgerRecord>* record, std::vector<Redelivery>* waiting,
                       std::vector<CommandIntent>* intents) {
  if (Error e = requireLedger(ledgerPath); !e.ok()) return e;
  std::unique_ptr<ReadConnection> c;
  if (Error e = ReadConnection::open(ledgerPath, &c); !e.ok()) return e;
  return c->read([&] {
    if (Error e = c->record(path, record); !e.ok()) return e;
    if (intents != nullptr) {
      if (Error e = c->intents(path, intents); !e.ok()) return e;
    }
    return c->requests(path, waiting);
  });
}

Error requestSqliteRedelivery(const std::string& ledgerPath, Redelivery* request) {
  // Never created here: a request in a new file would wait for a service
  // that keeps its ledger elsewhere.
  if (Error e = requireLedger(ledgerPath); !e.ok()) return e;
  std::unique_ptr<LedgerFile> file;
  // Brings a file of an earlier version up to the requests table.
  if (Error e = LedgerFile::open(ledgerPath, HistoryLimits{.maxAge{}}, &file); !e.ok()) return e;
  return file->insertRequest(request);
}

Error openSqliteLedger(const std::string& path, const LedgerOpenOptions& options,
                       std::unique_ptr<Ledger>* out) {
  out->reset();
  std::unique_ptr<LedgerFile> file;
  if (Error e = LedgerFile::open(path, options.history, &file); !e.ok()) return e;
  WriteBehindOptions writing;
  writing.gather = options.commitInterval;
  writing.gatherPaths = options.commitWindowPaths;
  writing.windowPaths = options.commitWindowPaths;
  writing.retryFirst = kRetryFirst;
  writing.retryCap = kRetryMax;
  writing.beforeCommit = options.beforeCommit;
  std::unique_ptr<StoredLedger> ledger;
  // Loading reads every page of both tables, so a damaged page fails here.
  // PRAGMA quick_check would add about half the load time again (1.2 s of
  // CPU at 1,000,000 records) to find only damage outside the tables.
  if (Error e = openStoredLedger(
          std::make_unique<SqliteStore>(path, std::move(file), options.history), nullptr,
          std::move(writing), &ledger, StoredHistoryOptions{options.history, ""});
      !e.ok()) {
    return e;
  }
  *out = std::move(ledger);
  return Error();
}

}  // namespace dravel
