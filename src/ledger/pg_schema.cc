#include <iterator>

#include "ledger/pg_connection.h"

namespace dravel::pg {
namespace {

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
    // 1 -> 2: a rule's last error, and where a file set aside in
    // quarantine came from.
    "ALTER TABLE dravel_rules ADD COLUMN last_error text NOT NULL DEFAULT '';"
    "ALTER TABLE dravel_files ADD COLUMN quarantined_from text NOT NULL DEFAULT '';",
    // 2 -> 3: the intents of commands started and not ended. A table left
    // by a schema dropped by hand is taken as it is.
    "CREATE TABLE IF NOT EXISTS dravel_intents("
    " path text NOT NULL,"
    " rule_key bigint NOT NULL,"
    " since_ns bigint NOT NULL,"
    " hash text NOT NULL,"
    " held boolean NOT NULL,"
    " PRIMARY KEY(path, rule_key));",
    // 3 -> 4: a running command's process group.
    "ALTER TABLE dravel_intents ADD COLUMN IF NOT EXISTS pgid bigint NOT NULL DEFAULT 0;"
    "ALTER TABLE dravel_intents ADD COLUMN IF NOT EXISTS pg_started bigint NOT NULL DEFAULT 0;"
    "ALTER TABLE dravel_intents ADD COLUMN IF NOT EXISTS pg_boot text NOT NULL DEFAULT '';",
    // 4 -> 5: the fleet's per-file history, every instance's events in one
    // table.
    "CREATE TABLE IF NOT EXISTS dravel_history("
    " id bigserial PRIMARY KEY,"
    " file_id bigint NOT NULL,"
    " at_ns bigint NOT NULL,"
    " kind smallint NOT NULL,"
    " path text NOT NULL,"
    " hash text NOT NULL,"
    " grp integer NOT NULL,"
    " rule_key bigint NOT NULL,"
    " target text NOT NULL,"
    " bytes bigint NOT NULL,"
    " duration_ms bigint NOT NULL,"
    " until_ns bigint NOT NULL,"
    " detail text NOT NULL,"
    " instance text NOT NULL,"
    " cost bigint NOT NULL);"
    "CREATE INDEX IF NOT EXISTS dravel_history_file ON dravel_history(file_id, id);",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

}  // namespace

Error migrateSchema(Connection& c) {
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
  return Error();
}

}  // namespace dravel::pg
