// The SQLite ledger file's format: its schema and the steps that migrate
// it, the look at a file's header that tells a ledger from anything else,
// and the statement wrapper the store's connections share.
//
// Schema (user_version 5):
//   files(path PK, hash, handled, dev, ino, size, mtime_ns, ctime_ns,
//         taken_at_ns, grp, quarantined_from)
//   rules(path, rule_key, delivered_at_ns, target, failures, next_retry_ns,
//         last_error, PK(path, rule_key))
//   requests(id PK AUTOINCREMENT, path, rule_key NULL: every rule,
//            requested_at_ns): redeliveries asked for by `dravel redeliver`
//            from another process; the service reads them before each pass
//            and deletes what it applied in its own write transaction.
//   intents(path, rule_key, since_ns, hash, held, PK(path, rule_key)):
//            commands started and not ended (CommandIntent), written with
//            the path's record.
//   history(id PK AUTOINCREMENT, file_id, at_ns, kind, path, hash, grp,
//           rule_key, target, bytes, duration_ms, until_ns, detail,
//           instance, cost; index (file_id, id)): the per-file history
//           (HistoryEvent), appended with the batches, cut from the oldest
//           id by age and by the sum of `cost`.
// Times are nanoseconds since the Unix epoch; dev and ino are stored as the
// signed 64-bit integers with the same bits.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "ledger/ledger.h"

namespace dravel::sqlite {

// "DRVL": marks a file as this program's ledger (PRAGMA application_id).
constexpr std::uint32_t kApplicationId = 0x4452564c;
extern const int kSchemaVersion;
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

inline WallTime wallFromNs(std::int64_t ns) { return WallTime(std::chrono::nanoseconds(ns)); }
inline std::int64_t nsFromWall(WallTime t) { return t.time_since_epoch().count(); }

// The columns of kFileColumns (path first), and of kRuleColumns.
constexpr const char* kFileColumns =
    "path, hash, handled, dev, ino, size, mtime_ns, ctime_ns, taken_at_ns, grp, quarantined_from";
constexpr const char* kRuleColumns =
    "path, rule_key, delivered_at_ns, target, failures, next_retry_ns, last_error";

// kFileColumns and kRuleColumns as a ledger of schema `version` holds them:
// a file read as it is (the command line does not migrate it) gives the
// columns added later as empty texts.
std::string fileColumnsOf(std::int64_t version);
std::string ruleColumnsOf(std::int64_t version);
constexpr const char* kIntentColumns =
    "path, rule_key, since_ns, hash, held, pgid, pg_started, pg_boot";
// The first version with the intents table, and with their process groups.
constexpr int kIntentsSince = 4;
constexpr int kIntentGroupsSince = 5;
// kIntentColumns as a ledger of schema `version` holds them.
std::string intentColumnsOf(std::int64_t version);
// The first version with the history table.
constexpr int kHistorySince = 6;

LedgerRecord fileRow(const Statement& files);
RuleState ruleRow(const Statement& rules);
CommandIntent intentRow(const Statement& intents);
Redelivery requestRow(const Statement& requests);

// What the file at a path is, judged from its first 100 bytes (the SQLite
// header) without opening it as a database.
enum class FileKind { kAbsent, kEmpty, kOurs, kAdoptable, kForeign, kNotSqlite };
Error inspectFile(const std::string& path, FileKind* kind);
// Refuses what is not a ledger and never will be one.
Error refuseForeign(const std::string& path, FileKind kind);
// What the command line opens must be a ledger already: it never sets one up.
Error requireLedger(const std::string& path);
Error newerSchema(const std::string& path, std::int64_t version);
Error queryInt(sqlite3* db, const char* sql, std::int64_t* value);
std::string directoryOf(const std::string& path);

// Creates or brings up to date the schema of the open ledger `db` (the file
// at `path`), inside one write transaction.
Error migrate(sqlite3* db, const std::string& path);

}  // namespace dravel::sqlite
