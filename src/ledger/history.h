// The per-file history: every event of a file's road (seen, claimed,
// delivered, failed, waiting, quarantined, moved away...) appended with its
// path, content fingerprint and time, so an operator can ask what happened
// to a file long after its record changed or went.
//
// The pipeline writes through HistorySink, which never blocks on the store;
// readers (the command line, the web console) ask through HistoryReader.
// Kept in the ledger's database (the same SQLite file, or the fleet's
// PostgreSQL database, so every instance sees the fleet's history), or in
// memory when the ledger is; bounded by age and by size, oldest first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace dravel {

// What happened. The numbers are stored: never renumber, only add.
enum class HistoryKind : std::uint8_t {
  kSeen = 1,                  // first listed under this identity
  kUnsettled = 2,             // still changing: looked at again once settled
  kClaimed = 3,               // this instance took the (file, rule) pair
  kDelivered = 4,             // by `rule` to `target`, `bytes` in `duration`
  kSkipped = 5,               // already transferred (or `ifexists: skip`)
  kFailed = 6,                // `detail` holds the error text
  kRetryWaiting = 7,          // owed, due again at `until`
  kWaitingEarlier = 8,        // a move waiting for an earlier rule to deliver
  kQuarantined = 9,           // set aside to `target`; `detail` the reason
  kRedeliveryRequested = 10,  // by `dravel redeliver` (`rule` when one)
  kMovedAway = 11,            // the source removed by a move to `target`
};

// The kind's stable name ("seen", "delivered", "moved-away"...), as the
// command line's --json and the console print it.
std::string_view historyKindName(HistoryKind kind);
std::optional<HistoryKind> historyKindFromName(std::string_view name);

// A stable id of a file's timeline, for links (`/files/<id>`): a 64-bit
// hash of its path, the same on every instance and across restarts.
std::uint64_t historyFileId(std::string_view path);

struct HistoryEvent {
  // The event's number in its store, ascending in the order of recording;
  // 0 until stored. Continuations of a query are given in these.
  std::int64_t id = 0;
  HistoryKind kind = HistoryKind::kSeen;
  std::string path;         // absolute, as the ledger keys it
  std::string fingerprint;  // MD5 as 32 hex digits; empty: not taken
  WallTime at{};
  std::int32_t group = -1;  // the scan group's index; -1: none
  std::int64_t rule = -1;   // the rule's key in its group; -1: none
  std::string target;       // where to (destination, URL, command, quarantine)
  std::int64_t bytes = -1;  // -1: not known
  std::chrono::milliseconds duration{0};
  WallTime until{};      // kRetryWaiting: when due again
  std::string detail;    // the error text, a reason
  std::string instance;  // the fleet instance that recorded it; empty alone

  friend bool operator==(const HistoryEvent&, const HistoryEvent&) = default;
};

// Where the pipeline writes events. Returns at once: the event is queued and
// written with the ledger's next batch (no commit of its own), or dropped
// (and counted) when the queue is too long, so history never slows delivery.
class HistorySink {
 public:
  virtual ~HistorySink() = default;
  virtual void record(HistoryEvent event) = 0;
  // Several events at once, in order (one hand-over instead of many).
  virtual void recordAll(std::vector<HistoryEvent> events) {
    for (HistoryEvent& e : events) record(std::move(e));
  }
};

// A page holds at most this many events or files.
inline constexpr std::size_t kHistoryPageMax = 200;

struct HistoryQuery {
  // An exact path, or a glob (`*`, `?`, `[...]`, `*` crossing `/`) when
  // `glob` is set; empty: every path.
  std::string path;
  bool glob = false;
  std::optional<std::uint64_t> fileId;  // one file's timeline (see historyFileId)
  WallTime since{};                     // inclusive; zero: from the oldest
  WallTime until{};                     // exclusive; zero: up to now
  std::optional<std::int64_t> rule;
  std::optional<std::int32_t> group;
  std::size_t limit = kHistoryPageMax;  // capped at kHistoryPageMax
  // Continuation: only events recorded after the event with this id (oldest
  // first), or before it with `newestFirst`; 0: from the start.
  std::int64_t after = 0;
  bool newestFirst = false;
};

struct HistoryPage {
  std::vector<HistoryEvent> events;
  // The `after` of the next page; 0: this was the last.
  std::int64_t next = 0;
};

// One row per file of a search: its latest event.
struct HistoryFile {
  std::uint64_t fileId = 0;
  std::string path;
  HistoryEvent last;
  std::size_t events = 0;  // in the store, within the query's time range
};

struct HistoryFilePage {
  std::vector<HistoryFile> files;  // most recent activity first
  std::size_t nextOffset = 0;      // 0: this was the last page
};

class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  // Events matching `query`, oldest first unless `newestFirst`.
  virtual Error query(const HistoryQuery& query, HistoryPage* out) const = 0;
  // Files with events matching `query` (its `after`/`newestFirst` ignored),
  // from the `offset`th on, at most query.limit of them.
  virtual Error files(const HistoryQuery& query, std::size_t offset,
                      HistoryFilePage* out) const = 0;
  // The whole timeline of one file, page by page (query with fileId).
  Error timeline(std::uint64_t fileId, std::int64_t after, HistoryPage* out) const {
    HistoryQuery q;
    q.fileId = fileId;
    q.after = after;
    return query(q, out);
  }
};

struct HistoryLimits {
  std::chrono::hours maxAge{24 * 30};             // history_days; zero: history off
  std::uint64_t maxBytes = 256ull * 1024 * 1024;  // history_max_mb
};

// What /metrics shows of the history.
struct HistoryCounters {
  std::uint64_t events = 0;   // recorded since the start
  std::uint64_t pruned = 0;   // removed by retention since the start
  std::uint64_t dropped = 0;  // not recorded: the queue was full
};

// A history store: a sink, a reader, and its retention.
class History : public HistorySink, public HistoryReader {
 public:
  virtual HistoryCounters counters() const = 0;
  // The space the kept events take, as retention counts it.
  virtual std::uint64_t bytesUsed() const = 0;
};

// The history in memory only (state_file: ""), bounded by `limits` alike.
std::unique_ptr<History> newMemoryHistory(HistoryLimits limits);

// For the command line, read-only beside a running service: the history
// kept in the SQLite ledger `ledgerPath` (never created here), or in the
// fleet's PostgreSQL database `conninfo`.
Error openSqliteHistoryReader(const std::string& ledgerPath, std::unique_ptr<HistoryReader>* out);
Error openPostgresHistoryReader(const std::string& conninfo, std::unique_ptr<HistoryReader>* out);

}  // namespace dravel
