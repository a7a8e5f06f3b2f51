// A connection to the fleet's PostgreSQL database and what its users
// share: results, times as the schema keeps them, and a record's rows.
#pragma once

#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ledger/ledger.h"
#include "metrics/registry.h"

namespace dravel::pg {

std::int64_t nsFromWall(WallTime t);
WallTime wallFromNs(std::int64_t ns);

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

// The columns readRecord reads, of dravel_files f and dravel_rules r.
extern const char* const kRecordColumns;
// Which rule rows lookups read as rule records (a condition on r).
extern const std::string kRuleRecord;

// A record's rows in the order kRecordColumns gives them, from `row` on;
// returns the first row of the next path (`pathCol` >= 0 names it).
int readRecord(const Result& r, int row, int pathCol, LedgerRecord* out);

// Creates or migrates the schema through `c`, under a lock that
// serializes instances starting at once.
Error migrateSchema(Connection& c);

}  // namespace dravel::pg
