/*
 * Appends events to the history table in PostgreSQL, reads them back in pages and trims the
 * oldest. Writing takes two halves that the caller joins: an SQL fragment, and the JSON text it
 * unpacks by key. The reader is opened once, then turns each query into numbered conditions and
 * fetches one row beyond the page to learn whether more follow. Column list, row reader and JSON
 * keys match by position or by name, so they have to change together.
 */
#include "ledger/pg_history.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ledger/history_match.h"

namespace dravel::pg {
namespace {

constexpr const char* kEventColumns =
    "id, kind, path, hash, at_ns, grp, rule_key, target, bytes, duration_ms, until_ns, detail,"
    " instance";

// Positions follow kEventColumns. files() selects its count right after these thirteen, so a
// column added there also moves the 13 it reads.
HistoryEvent eventRow(const Result& r, int row) {
  HistoryEvent e;
  e.id = r.integer(row, 0);
  e.kind = static_cast<HistoryKind>(r.integer(row, 1));
  e.path = r.text(row, 2);
  e.fingerprint = r.text(row, 3);
  e.at = wallFromNs(r.integer(row, 4));
  e.group = static_cast<std::int32_t>(r.integer(row, 5));
  e.rule = r.integer(row, 6);
  e.target = r.text(row, 7);
  e.bytes = r.integer(row, 8);
  e.duration = std::chrono::milliseconds(r.integer(row, 9));
  e.until = wallFromNs(r.integer(row, 10));
  e.detail = r.text(row, 11);
  e.instance = r.text(row, 12);
  return e;
}

// Builds a WHERE clause whose values travel as parameters, never inside the SQL text. The value is
// pushed first, so the list's size is its 1-based number: two calls give " WHERE file_id = $1 AND
// path = $2". With no call, sql stays empty and every row matches.
struct Filter {
  std::string sql;
  std::vector<std::string> params;
  void add(const std::string& clause, std::string value) {
    params.push_back(std::move(value));
    sql += (sql.size() == 0 ? " WHERE " : " AND ") + clause + "$" + std::to_string(params.size());
  }
};

Filter filterOf(const HistoryQuery& q, bool withAfter) {
  Filter f;
  if (q.fileId) f.add("file_id = ", std::to_string(historyIdToSql(*q.fileId)));
  if (!q.path.empty() && !q.glob) {
    // The path is compared as well as the id, so the result is right even if two paths shared an
    // id.
    f.add("file_id = ", std::to_string(historyIdToSql(historyFileId(q.path))));
    f.add("path = ", q.path);
  }
  if (!q.path.empty() && q.glob) f.add("path ~ ", globToRegex(q.path));
  // A default time means no bound. The range is half open: an event exactly at `since` is in, one
  // exactly at `until` is out.
  if (q.since != WallTime{}) f.add("at_ns >= ", std::to_string(nsFromWall(q.since)));
  if (q.until != WallTime{}) f.add("at_ns < ", std::to_string(nsFromWall(q.until)));
  if (q.rule) f.add("rule_key = ", std::to_string(*q.rule));
  if (q.group) f.add("grp = ", std::to_string(*q.group));
  // The cursor is the last id already returned, so the comparison excludes it and follows the sort
  // direction.
  if (withAfter && q.after != 0) f.add(q.newestFirst ? "id < " : "id > ", std::to_string(q.after));
  return f;
}

class PgHistoryReader final : public HistoryReader {
 public:
  explicit PgHistoryReader(const std::string& conninfo) : conn_(conninfo, &roundTrips_) {}

  // Has to succeed before any query: it alone sets hasTable_. to_regclass gives NULL for a missing
  // table instead of an error, so a database without history reads as empty. The answer is kept
  // for the reader's lifetime.
  Error open() {
    if (Error e = conn_.connect(); !e.ok()) return e;
    Result r;
    if (Error e = conn_.run("SELECT to_regclass('dravel_history') IS NOT NULL", {}, &r); !e.ok())
      return e;
    hasTable_ = r.rows() == 1 && r.boolean(0, 0);
    conn_.reconnectFromNowOn();
    return Error();
  }

  Error query(const HistoryQuery& q, HistoryPage* out) const override {
    out->events.clear();
    out->next = 0;
    if (!hasTable_) return Error();
    const std::size_t limit = std::min(q.limit, kHistoryPageMax);
    const Filter f = filterOf(q, true);
    const std::string sql = std::string("SELECT ") + kEventColumns + " FROM dravel_history" +
                            f.sql + " ORDER BY id" + (q.newestFirst ? " DESC" : "") + " LIMIT " +
                            std::to_string(limit + 1);
    std::lock_guard lock(mu_);
    Result r;
    if (Error e = conn_.run(sql.c_str(), f.params, &r); !e.ok()) return e;
    for (int row = 0; row < r.rows(); ++row) {
      // The extra row only proves that another page exists. With a limit of 2 and ids 9, 8, 7
      // newest first, 9 and 8 are returned and next is 8; passing that as `after` starts the next
      // page at 7.
      if (out->events.size() == limit) {
        out->next = out->events.back().id;
        break;
      }
      out->events.push_back(eventRow(r, row));
    }
    return Error();
  }

  Error files(const HistoryQuery& q, std::size_t offset, HistoryFilePage* out) const override {
    out->files.clear();
    out->nextOffset = 0;
    if (!hasTable_) return Error();
    const std::size_t limit = std::min(q.limit, kHistoryPageMax);
    const Filter f = filterOf(q, false);
    // The filter sits in the inner query, so both the count and the last event cover matching
    // events only. The inner query exposes just last and n; if it also gave path, the unqualified
    // column names outside would be ambiguous.
    const std::string sql = std::string("SELECT ") + kEventColumns +
                            ", n FROM dravel_history h JOIN (SELECT max(id) AS last, count(*) AS n"
                            " FROM dravel_history" +
                            f.sql + " GROUP BY path) g ON h.id = g.last ORDER BY id DESC LIMIT " +
                            std::to_string(limit + 1) + " OFFSET " + std::to_string(offset);
    std::lock_guard lock(mu_);
    Result r;
    if (Error e = conn_.run(sql.c_str(), f.params, &r); !e.ok()) return e;
    for (int row = 0; row < r.rows(); ++row) {
      if (out->files.size() == limit) {
        // Pages here go by offset, not by id, which is why the filter leaves out `after`.
        out->nextOffset = offset + limit;
        break;
      }
      HistoryFile file;
      file.last = eventRow(r, row);
      file.path = file.last.path;
      file.fileId = historyFileId(file.path);
      file.events = static_cast<std::size_t>(r.integer(row, 13));
      out->files.push_back(std::move(file));
    }
    return Error();
  }

 private:
  mutable Counter roundTrips_;
  mutable std::mutex mu_;
  // Mutable because the const queries still send statements and may reconnect.
  mutable Connection conn_;  // guarded by mu_
  bool hasTable_ = false;
};

}  // namespace

// The text has neither WITH nor a separating comma; the caller supplies them. The SELECT order
// must match the INSERT columns, and the names in x must match the keys historyRows writes, since
// an absent key reads as NULL.
std::string historyInsertCte(const char* param) {
  return std::string(
             " hist AS (INSERT INTO dravel_history(file_id, at_ns, kind, path, hash, grp, rule_key,"
             "  target, bytes, duration_ms, until_ns, detail, instance, cost)"
             "  SELECT fi, at, k, p, h, g, r, t, b, d, u, dt, i, c FROM jsonb_to_recordset(") +
         param +
         "::jsonb) AS x(fi bigint, at bigint, k smallint, p text, h text, g integer, r bigint,"
         "  t text, b bigint, d bigint, u bigint, dt text, i text, c bigint))";
}

// No events give "[]", which inserts nothing. The cost stored under "c" is what cutHistory later
// adds up.
std::string historyRows(const std::vector<HistoryEvent>& events) {
  nlohmann::json rows = nlohmann::json::array();
  for (const HistoryEvent& e : events) {
    rows.push_back({{"fi", historyIdToSql(historyFileId(e.path))},
                    {"at", nsFromWall(e.at)},
                    {"k", static_cast<int>(e.kind)},
                    {"p", e.path},
                    {"h", e.fingerprint},
                    {"g", e.group},
                    {"r", e.rule},
                    {"t", e.target},
                    {"b", e.bytes},
                    {"d", e.duration.count()},
                    {"u", nsFromWall(e.until)},
                    {"dt", e.detail},
                    {"i", e.instance},
                    {"c", historyEventBytes(e)}});
  }
  // Names that are not UTF-8 get U+FFFD, as the records' paths do.
  return rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error cutHistory(Connection& c, const HistoryLimits& limits, std::uint64_t* pruned,
                 std::uint64_t* bytes) {
  *pruned = 0;
  const std::int64_t oldest =
      nsFromWall(nowMoment().wall) -
      std::chrono::duration_cast<std::chrono::nanoseconds>(limits.maxAge).count();
  // The newest events that fit the size stay; of them, those within the age.
  Result r;
  // upto is the total cost from the newest event down to this one. With a limit of 100 and ids 5,
  // 4, 3, 2 costing 40 each, it runs 40, 80, 120, 160; edge is 3, so 3 and 2 go. If everything
  // fits, edge is 0.
  if (Error e = c.run(
          "WITH keep AS (SELECT id, sum(cost) OVER (ORDER BY id DESC) AS upto FROM dravel_history),"
          " edge AS (SELECT coalesce(max(id), 0) AS id FROM keep WHERE upto > $1),"
          " d AS (DELETE FROM dravel_history WHERE id <= (SELECT id FROM edge) OR at_ns < $2"
          "  RETURNING cost)"
          " SELECT count(*), coalesce(sum(cost), 0) FROM d",
          {std::to_string(limits.maxBytes), std::to_string(oldest)}, &r);
      !e.ok()) {
    return e;
  }
  *pruned = static_cast<std::uint64_t>(r.integer(0, 0));
  // A second statement is needed: within the first, a SELECT on the table would still see the rows
  // being deleted. If this one fails, *pruned is already set and *bytes is untouched.
  Result total;
  if (Error e = c.run("SELECT coalesce(sum(cost), 0) FROM dravel_history", {}, &total); !e.ok())
    return e;
  *bytes = static_cast<std::uint64_t>(total.integer(0, 0));
  return Error();
}

// For example, "a*.[ch]" becomes "^a.*\.[ch]$".
std::string globToRegex(const std::string& glob) {
  std::string out = "^";
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out += '.';
    } else if (c == '[') {
      // A set as GLOB reads it: '^' negates, a leading ']' is a member.
      std::size_t j = i + 1;
      std::string set = "[";
      if (j < glob.size() && glob[j] == '^') {
        set += '^';
        ++j;
      }
      bool first = true;
      // `first` lets a ']' right after the opening, or after '^', count as a member instead of
      // closing the set.
      for (; j < glob.size() && (first || glob[j] != ']'); ++j) {
        first = false;
        // PostgreSQL treats a backslash as an escape even inside brackets, and "[:" there would
        // begin a character class.
        if (glob[j] == '\\' || glob[j] == '[') set += '\\';
        set += glob[j];
      }
      if (j >= glob.size()) return "$^";  // an open set matches nothing
      out += set + "]";
      // Leaves i on the closing bracket, which the loop's increment then steps over.
      i = j;
    } else {
      // Characters that are plain in a glob but special in a regular expression are escaped.
      if (std::string_view("\\.^$|()+{}]").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out + "$";
}

}  // namespace dravel::pg

namespace dravel {

// *out is null unless opening succeeds, so a reader is never handed out before its table check.
Error openPostgresHistoryReader(const std::string& conninfo, std::unique_ptr<HistoryReader>* out) {
  out->reset();
  auto r = std::make_unique<pg::PgHistoryReader>(conninfo);
  // The connection string is put in the message in redacted form, without its password.
  if (Error e = r->open(); !e.ok()) return Error::msg(redactConninfo(conninfo) + ": " + e.text());
  *out = std::move(r);
  return Error();
}

}  // namespace dravel
