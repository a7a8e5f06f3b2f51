/*
 * Stores history events in the SQLite ledger, keeps them within a size and an age limit, and reads
 * them back in pages. The writer appends a batch and cuts the oldest events in the same go,
 * holding the effect on its totals as pending until committed() or rolledBack() settles it. The
 * reader has its own query-only connection, turns a query into a numbered-parameter filter, and
 * runs one statement at a time under a mutex.
 */
#include "ledger/sqlite_history.h"

#include <mutex>

#include "ledger/history_match.h"
#include "metrics/service_metrics.h"

namespace dravel::sqlite {
namespace {

// The most events one cut removes: a transaction stays short, and the next
// batch goes on with the rest.
constexpr std::int64_t kCutRows = 5000;
// The age limit is looked at this often when the size limit is not hit.
constexpr std::int64_t kAgeCheckNs = 10'000'000'000;

// eventRow() reads these by position, so a change of order or number here must be made there too.
constexpr const char* kEventColumns =
    "id, kind, path, hash, at_ns, grp, rule_key, target, bytes, duration_ms, until_ns, detail,"
    " instance";

HistoryEvent eventRow(const Statement& s) {
  HistoryEvent e;
  e.id = s.integer(0);
  e.kind = static_cast<HistoryKind>(s.integer(1));
  e.path = s.text(2);
  e.fingerprint = s.text(3);
  e.at = wallFromNs(s.integer(4));
  e.group = static_cast<std::int32_t>(s.integer(5));
  e.rule = s.integer(6);
  e.target = s.text(7);
  e.bytes = s.integer(8);
  e.duration = std::chrono::milliseconds(s.integer(9));
  e.until = wallFromNs(s.integer(10));
  e.detail = s.text(11);
  e.instance = s.text(12);
  return e;
}

Error failOn(sqlite3* db, const std::string& what) {
  return Error::msg(what + ": " + sqlite3_errmsg(db));
}

// The WHERE clause of a query and its parameters, bound in order.
struct Filter {
  std::string sql;
  std::vector<std::int64_t> ints;  // bound first, then the texts
  std::vector<std::string> texts;

  // The first clause opens the WHERE and later ones are joined by AND; with no clause the SQL
  // stays empty and the query takes every event.
  void add(const std::string& clause) { sql += (sql.empty() ? " WHERE " : " AND ") + clause; }
};

// Example: path "/a" without glob, plus a since time, gives file_id = ?1 AND at_ns >= ?2 AND path
// = ?3, with two ints and one text to bind. `withAfter` is false for the list of files, which
// pages by offset instead of by event id.
Filter filterOf(const HistoryQuery& q, bool withAfter) {
  Filter f;
  // Numbered parameters: ints from ?1, texts after them.
  std::vector<std::string> textClauses;
  auto intParam = [&](const char* fmt, std::int64_t v) {
    f.ints.push_back(v);
    f.add(std::string(fmt) + "?" + std::to_string(f.ints.size()));
  };
  if (q.fileId) intParam("file_id = ", historyIdToSql(*q.fileId));
  // The id narrows the search; the path itself is still compared below. A glob names no single
  // file, so it has no id to look for.
  if (!q.path.empty() && !q.glob) intParam("file_id = ", historyIdToSql(historyFileId(q.path)));
  if (q.since != WallTime{}) intParam("at_ns >= ", nsFromWall(q.since));
  if (q.until != WallTime{}) intParam("at_ns < ", nsFromWall(q.until));
  if (q.rule) intParam("rule_key = ", *q.rule);
  if (q.group) intParam("grp = ", *q.group);
  if (withAfter && q.after != 0) intParam(q.newestFirst ? "id < " : "id > ", q.after);
  // Text numbers start after the last int, so every intParam() call has to come before this.
  if (!q.path.empty()) {
    f.texts.push_back(q.path);
    textClauses.push_back(std::string(q.glob ? "path GLOB " : "path = ") + "?" +
                          std::to_string(f.ints.size() + f.texts.size()));
  }
  for (const std::string& c : textClauses) f.add(c);
  return f;
}

// Must bind in the order filterOf() numbered the parameters: ints from 1, then texts.
void bindFilter(Statement* s, const Filter& f) {
  int i = 1;
  for (std::int64_t v : f.ints) s->bind(i++, v);
  for (const std::string& t : f.texts) s->bind(i++, std::string_view(t));
}

class SqliteHistoryReader final : public HistoryReader {
 public:
  SqliteHistoryReader(std::string path, sqlite3* db, std::int64_t version)
      : path_(std::move(path)), db_(db), version_(version) {}
  ~SqliteHistoryReader() override { sqlite3_close(db_); }

  Error query(const HistoryQuery& q, HistoryPage* out) const override {
    out->events.clear();
    out->next = 0;
    if (version_ < kHistorySince) return Error();  // written before history was kept
    const std::size_t limit = std::min(q.limit, kHistoryPageMax);
    const Filter f = filterOf(q, true);
    // Asks for one row more than the page holds, only to learn whether more follow. With a limit
    // of 50, a 51st row is not returned but sets `next` to the 50th event's id, from which the
    // next page goes on through `after`.
    const std::string sql = std::string("SELECT ") + kEventColumns + " FROM history" + f.sql +
                            " ORDER BY id" + (q.newestFirst ? " DESC" : "") + " LIMIT " +
                            std::to_string(limit + 1);
    // Held until the return, so that fail() reads the message of this statement and not of another
    // thread's.
    std::lock_guard lock(mu_);
    Statement s;
    if (s.prepare(db_, sql.c_str()) != SQLITE_OK) return fail();
    bindFilter(&s, f);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      if (out->events.size() == limit) {
        out->next = out->events.back().id;
        break;
      }
      out->events.push_back(eventRow(s));
    }
    // SQLITE_ROW here means the loop stopped at a full page, which is no error.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
    return Error();
  }

  Error files(const HistoryQuery& q, std::size_t offset, HistoryFilePage* out) const override {
    out->files.clear();
    out->nextOffset = 0;
    if (version_ < kHistorySince) return Error();
    const std::size_t limit = std::min(q.limit, kHistoryPageMax);
    const Filter f = filterOf(q, false);
    // The filter applies before the grouping, so a file's count and its last event cover the
    // matching events only. Files come with the most recently active first.
    const std::string sql = "SELECT max(id), count(*) FROM history" + f.sql +
                            " GROUP BY path ORDER BY max(id) DESC LIMIT " +
                            std::to_string(limit + 1) + " OFFSET " + std::to_string(offset);
    std::lock_guard lock(mu_);
    Statement s, one;
    if (s.prepare(db_, sql.c_str()) != SQLITE_OK ||
        one.prepare(
            db_,
            (std::string("SELECT ") + kEventColumns + " FROM history WHERE id = ?1").c_str()) !=
            SQLITE_OK) {
      return fail();
    }
    bindFilter(&s, f);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      if (out->files.size() == limit) {
        out->nextOffset = offset + limit;
        break;
      }
      // The grouped row gives only the id of the newest event; the second statement fetches that
      // event whole. It is reset after each use, as SQLite refuses to bind to a statement still in
      // mid-step.
      one.bind(1, s.integer(0));
      if (one.step() != SQLITE_ROW) {
        one.reset();
        continue;
      }
      HistoryFile file;
      file.last = eventRow(one);
      one.reset();
      file.path = file.last.path;
      file.fileId = historyFileId(file.path);
      file.events = static_cast<std::size_t>(s.integer(1));
      out->files.push_back(std::move(file));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail();
    return Error();
  }

 private:
  Error fail() const { return Error::msg("read history " + path_ + ": " + sqlite3_errmsg(db_)); }

  const std::string path_;
  sqlite3* const db_;
  const std::int64_t version_;
  mutable std::mutex mu_;  // one statement at a time on the connection
};

// The insert of `rows` events, numbered parameters row after row.
std::string insertSql(std::size_t rows) {
  std::string sql =
      "INSERT INTO history(file_id, at_ns, kind, path, hash, grp, rule_key, target, bytes,"
      " duration_ms, until_ns, detail, instance, cost) VALUES";
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r == 0 ? "(" : ",(";
    for (std::size_t c = 1; c <= HistoryWriter::kInsertColumns; ++c) {
      // Numbers run on across rows: with the 14 columns above, the first row takes ?1 to ?14 and
      // the second starts at ?15. bindRow() counts the same way.
      sql += (c == 1 ? "?" : ",?") + std::to_string(r * HistoryWriter::kInsertColumns + c);
    }
    sql += ")";
  }
  return sql;
}

}  // namespace

// Prepares the statements once for the writer's life. The history table must exist by now, or
// preparing them fails.
Error HistoryWriter::open(sqlite3* db) {
  db_ = db;
  insert_ = std::make_unique<Statement>();
  insertMany_ = std::make_unique<Statement>();
  oldest_ = std::make_unique<Statement>();
  remove_ = std::make_unique<Statement>();
  if (insert_->prepare(db, insertSql(1).c_str()) != SQLITE_OK ||
      insertMany_->prepare(db, insertSql(kRowsPerInsert).c_str()) != SQLITE_OK ||
      oldest_->prepare(db, "SELECT id, at_ns, cost FROM history ORDER BY id LIMIT ?1") !=
          SQLITE_OK ||
      remove_->prepare(db, "DELETE FROM history WHERE id <= ?1") != SQLITE_OK) {
    return failOn(db, "open history");
  }
  // The sum is read from the table once; from here on the total is kept in memory by append(),
  // cut() and committed().
  Statement total;
  if (total.prepare(db, "SELECT coalesce(sum(cost), 0) FROM history") != SQLITE_OK ||
      total.step() != SQLITE_ROW) {
    return failOn(db, "open history");
  }
  bytes_ = static_cast<std::uint64_t>(total.integer(0));
  return Error();
}

// Writes the events in order, full groups first and the remainder one by one, then applies the
// limits even if `events` is empty. On an error the pending counts may already include events that
// were not written, so the caller has to follow with rolledBack().
Error HistoryWriter::append(const std::vector<HistoryEvent>& events) {
  std::size_t i = 0;
  // Many rows a statement: one statement's set-up for kRowsPerInsert rows.
  for (; i + kRowsPerInsert <= events.size(); i += kRowsPerInsert) {
    for (std::size_t k = 0; k < kRowsPerInsert; ++k) bindRow(insertMany_.get(), k, events[i + k]);
    if (insertMany_->run() != SQLITE_DONE) return failOn(db_, "write history");
  }
  for (; i < events.size(); ++i) {
    bindRow(insert_.get(), 0, events[i]);
    if (insert_->run() != SQLITE_DONE) return failOn(db_, "write history");
  }
  return cut();
}

void HistoryWriter::bindRow(Statement* s, std::size_t row, const HistoryEvent& e) {
  const int at = static_cast<int>(row * kInsertColumns);
  // The cost is stored with the row, so cut() later takes off the same number that was added here.
  const std::int64_t cost = static_cast<std::int64_t>(historyEventBytes(e));
  s->bind(at + 1, historyIdToSql(historyFileId(e.path)))
      .bind(at + 2, nsFromWall(e.at))
      .bind(at + 3, std::int64_t{static_cast<std::uint8_t>(e.kind)})
      .bind(at + 4, e.path)
      .bind(at + 5, e.fingerprint)
      .bind(at + 6, std::int64_t{e.group})
      .bind(at + 7, e.rule)
      .bind(at + 8, e.target)
      .bind(at + 9, e.bytes)
      .bind(at + 10, static_cast<std::int64_t>(e.duration.count()))
      .bind(at + 11, nsFromWall(e.until))
      .bind(at + 12, e.detail)
      .bind(at + 13, e.instance)
      .bind(at + 14, cost);
  pendingBytes_ += cost;
}

// Removes events from the lowest id up while the total is over the size limit or the event is past
// the age limit. Example: a limit of 1000 with 1200 kept gives an excess of 200; events costing
// 150 and 100 bring it to 50 and then -50, and the next event stays if it is young enough.
Error HistoryWriter::cut() {
  const std::int64_t kept = static_cast<std::int64_t>(bytes_) + pendingBytes_;
  const bool overSize = kept > static_cast<std::int64_t>(limits_.maxBytes);
  const std::int64_t now = nsFromWall(nowMoment().wall);
  // Being over the size limit skips the wait; the age alone is checked only once the interval has
  // passed.
  if (!overSize && now - lastCutCheckNs_ < kAgeCheckNs) return Error();
  lastCutCheckNs_ = now;
  const std::int64_t oldestKept =
      now - std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.maxAge).count();
  std::int64_t excess = kept - static_cast<std::int64_t>(limits_.maxBytes);
  std::int64_t lastId = 0, removed = 0, freed = 0;
  oldest_->bind(1, kCutRows);
  int rc;
  while ((rc = oldest_->step()) == SQLITE_ROW) {
    // Stops at the first event that neither limit asks to remove. Ids decide the order, so an
    // event with an older time behind it waits for a later cut.
    if (excess <= 0 && oldest_->integer(1) >= oldestKept) break;
    lastId = oldest_->integer(0);
    excess -= oldest_->integer(2);
    freed += oldest_->integer(2);
    ++removed;
  }
  // Ends the read before the delete changes the table it was walking.
  oldest_->reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failOn(db_, "prune history");
  if (removed == 0) return Error();
  // The walk began at the lowest id and skipped none, so this range is exactly the events counted
  // in `removed` and `freed`.
  if (remove_->bind(1, lastId).run() != SQLITE_DONE) return failOn(db_, "prune history");
  pendingBytes_ -= freed;
  pendingPruned_ += static_cast<std::uint64_t>(removed);
  return Error();
}

// Forgets what the batch added and cut; bytes_ and pruned_ still describe the last commit.
void HistoryWriter::rolledBack() {
  pendingBytes_ = 0;
  pendingPruned_ = 0;
}

void HistoryWriter::committed() {
  // Added as signed numbers, because a batch that cuts more than it writes leaves pendingBytes_
  // negative: 1000 and -300 give 700.
  bytes_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(bytes_) + pendingBytes_);
  pruned_ += pendingPruned_;
  // Metrics move only here, so a batch that is rolled back and tried again is not counted twice.
  serviceMetrics().historyPruned.add(pendingPruned_);
  serviceMetrics().historyBytes.set(static_cast<double>(bytes_));
  // Only clears the pending counts, now that they are part of the totals.
  rolledBack();
}

// `out` stays empty unless the open succeeds. Until the reader takes over the connection and
// closes it in its destructor, each failing path must close it here.
Error openHistoryReader(const std::string& path, bool lookFirst,
                        std::unique_ptr<HistoryReader>* out) {
  out->reset();
  if (lookFirst) {
    if (Error e = requireLedger(path); !e.ok()) return e;
  }
  sqlite3* db = nullptr;
  // As the ledger's other readers: read-write but query-only, so the -wal
  // and -shm files it may create are removed again at the close.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a connection even when the open fails: it holds the message, so it
    // is read first and closed after.
    Error e = Error::msg("open ledger " + path + ": " + sqlite3_errmsg(db));
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::int64_t appId = 0, version = 0;
  if (sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !queryInt(db, "PRAGMA application_id", &appId).ok() ||
      !queryInt(db, "PRAGMA user_version", &version).ok()) {
    Error e = Error::msg("open ledger " + path + ": " + sqlite3_errmsg(db));
    sqlite3_close(db);
    return e;
  }
  // SQLite keeps the application id as a signed 32-bit number, so one with the top bit set reads
  // as negative; the cast makes the two comparable.
  if (static_cast<std::uint32_t>(appId) != kApplicationId) {
    sqlite3_close(db);
    return Error::msg("open ledger " + path + ": not a ledger");
  }
  // An older schema is accepted: the reader remembers the version and answers with empty pages
  // where the ledger predates history.
  if (version > kSchemaVersion) {
    sqlite3_close(db);
    return newerSchema(path, version);
  }
  *out = std::make_unique<SqliteHistoryReader>(path, db, version);
  return Error();
}

}  // namespace dravel::sqlite

namespace dravel {

Error openSqliteHistoryReader(const std::string& ledgerPath, std::unique_ptr<HistoryReader>* out) {
  return sqlite::openHistoryReader(ledgerPath, /*lookFirst=*/true, out);
}

}  // namespace dravel
