#include "ledger/sqlite_schema.h"

#include <array>
#include <cstring>

#include "platform/descriptor.h"
#include "platform/file_system.h"

namespace dravel::sqlite {
namespace {

// Forward steps of the schema: kMigrations[v] brings version v to v + 1. A
// new version appends a step; the steps already released never change.
constexpr std::array<const char*, 6> kMigrations = {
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
    // 2 -> 3: a rule's last error, and where a file set aside in
    // quarantine came from.
    "ALTER TABLE rules ADD COLUMN last_error TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE files ADD COLUMN quarantined_from TEXT NOT NULL DEFAULT '';",
    // 3 -> 4: the intents of commands started and not ended.
    "CREATE TABLE intents("
    " path TEXT NOT NULL,"
    " rule_key INTEGER NOT NULL,"
    " since_ns INTEGER NOT NULL,"
    " hash TEXT NOT NULL,"
    " held INTEGER NOT NULL,"
    " PRIMARY KEY(path, rule_key)"
    ") WITHOUT ROWID;",
    // 4 -> 5: a running command's process group.
    "ALTER TABLE intents ADD COLUMN pgid INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE intents ADD COLUMN pg_started INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE intents ADD COLUMN pg_boot TEXT NOT NULL DEFAULT '';",
    // 5 -> 6: the per-file history. AUTOINCREMENT: an id is never given
    // again, even after retention emptied the table, so a reader's
    // continuation stays valid.
    "CREATE TABLE history("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " file_id INTEGER NOT NULL,"
    " at_ns INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"
    " path TEXT NOT NULL,"
    " hash TEXT NOT NULL,"
    " grp INTEGER NOT NULL,"
    " rule_key INTEGER NOT NULL,"
    " target TEXT NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " duration_ms INTEGER NOT NULL,"
    " until_ns INTEGER NOT NULL,"
    " detail TEXT NOT NULL,"
    " instance TEXT NOT NULL,"
    " cost INTEGER NOT NULL"
    ");"
    "CREATE INDEX history_file ON history(file_id, id);",
};
constexpr int kMigrationSteps = static_cast<int>(kMigrations.size());

Error fail(sqlite3* db, const std::string& path, const std::string& what) {
  return Error::msg(what + " " + path + ": " + sqlite3_errmsg(db));
}

Error exec(sqlite3* db, const std::string& path, const char* sql, const char* what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db, path, what);
  return Error();
}

}  // namespace

const int kSchemaVersion = kMigrationSteps;

std::string fileColumnsOf(std::int64_t version) {
  if (version >= 3) return kFileColumns;
  return "path, hash, handled, dev, ino, size, mtime_ns, ctime_ns, taken_at_ns, grp, ''";
}

std::string ruleColumnsOf(std::int64_t version) {
  if (version >= 3) return kRuleColumns;
  return "path, rule_key, delivered_at_ns, target, failures, next_retry_ns, ''";
}

std::string intentColumnsOf(std::int64_t version) {
  if (version >= kIntentGroupsSince) return kIntentColumns;
  return "path, rule_key, since_ns, hash, held, 0, 0, ''";
}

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
  r.quarantinedFrom = files.text(10);
  return r;
}

RuleState ruleRow(const Statement& rules) {
  RuleState s;
  s.key = rules.integer(1);
  s.deliveredAt = wallFromNs(rules.integer(2));
  s.target = rules.text(3);
  s.failures = static_cast<std::int32_t>(rules.integer(4));
  s.nextRetry = wallFromNs(rules.integer(5));
  s.lastError = rules.text(6);
  return s;
}

CommandIntent intentRow(const Statement& intents) {
  CommandIntent i;
  i.rule = intents.integer(1);
  i.since = wallFromNs(intents.integer(2));
  i.hash = intents.text(3);
  i.held = intents.integer(4) != 0;
  i.group.group = intents.integer(5);
  i.group.startedAt = intents.integer(6);
  i.group.boot = intents.text(7);
  return i;
}

Redelivery requestRow(const Statement& requests) {
  Redelivery r;
  r.id = requests.integer(0);
  r.path = requests.text(1);
  if (!requests.isNull(2)) r.rule = requests.integer(2);
  r.requestedAt = wallFromNs(requests.integer(3));
  return r;
}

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

namespace {

Error intPragma(sqlite3* db, const std::string& path, const char* name, std::int64_t* value) {
  if (!queryInt(db, (std::string("PRAGMA ") + name).c_str(), value).ok()) {
    return fail(db, path, "open ledger");
  }
  return Error();
}

}  // namespace

Error migrate(sqlite3* db, const std::string& path) {
  // Read and changed inside one write transaction, so two processes opening
  // a new file at once do not both create the tables.
  if (Error e = exec(db, path, "BEGIN IMMEDIATE", "open ledger"); !e.ok()) return e;
  auto rollback = [&](Error e) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  };
  std::int64_t version = 0;
  std::int64_t appId = 0;
  if (Error e = intPragma(db, path, "user_version", &version); !e.ok()) return rollback(e);
  if (Error e = intPragma(db, path, "application_id", &appId); !e.ok()) return rollback(e);
  if (version > kSchemaVersion) return rollback(newerSchema(path, version));
  if (version == kSchemaVersion && static_cast<std::uint32_t>(appId) == kApplicationId) {
    return exec(db, path, "COMMIT", "open ledger");
  }
  for (auto v = version; v < kSchemaVersion; ++v) {
    if (Error e = exec(db, path, kMigrations[static_cast<std::size_t>(v)], "create ledger");
        !e.ok()) {
      return rollback(e);
    }
  }
  // Constants of this program, not outside input: PRAGMA takes no parameters.
  const std::string ids =
      "PRAGMA application_id=" + std::to_string(static_cast<std::int32_t>(kApplicationId)) +
      ";PRAGMA user_version=" + std::to_string(kSchemaVersion);
  if (Error e = exec(db, path, ids.c_str(), "create ledger"); !e.ok()) return rollback(e);
  if (Error e = exec(db, path, "COMMIT", "create ledger"); !e.ok()) return rollback(e);
  return Error();
}

}  // namespace dravel::sqlite
