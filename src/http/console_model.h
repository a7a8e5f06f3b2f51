// What the operator's console shows, gathered from the ledger's records,
// the history, the configuration and the rule counters: plain rows that the
// HTML and JSON renderings print alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "ledger/history.h"
#include "ledger/ledger.h"
#include "metrics/rule_series.h"

namespace dravel {

// One rule's state for one file, as the ledger holds it now.
struct RuleStateRow {
  std::int64_t rule = 0;
  // "delivered", "failing" (due again at nextRetry), "deferred" (due
  // again, its destination backed off after another file's failure),
  // "waiting" (for an earlier rule of its group) or "redelivery" (cleared,
  // handled at the next pass).
  std::string state;
  WallTime deliveredAt{};
  std::string target;
  std::int32_t failures = 0;
  WallTime nextRetry{};
  std::string error;
};
RuleStateRow ruleStateRow(const RuleState& s);

// Something owed now: one rule of one file, or a quarantined file.
struct OwedRow {
  std::string path;
  std::uint64_t fileId = 0;
  std::int32_t group = 0;
  std::int64_t rule = -1;  // -1: the whole file (quarantined)
  // "failing", "deferred", "waiting", "redelivery" or "quarantined".
  std::string state;
  std::int32_t failures = 0;
  WallTime since{};  // when the content owed was taken
  WallTime nextRetry{};
  std::string error;
  std::string quarantinedFrom;
};
// The rows of `records`, oldest first (then by path and rule).
std::vector<OwedRow> owedRows(const std::vector<Ledger::Attention>& records);

// One rule of one group, with what it did and what it owes.
struct RuleRow {
  std::int32_t group = 0;
  std::vector<std::string> sources;  // the group's src_dirs
  std::int64_t rule = 0;
  std::string mode;
  std::string destination;  // dst_dir, sftp://login@server:port/folder or the command
  std::uint64_t handledToday = 0;
  std::uint64_t handledSinceStart = 0;
  std::uint64_t failuresSinceStart = 0;
  std::size_t failing = 0;  // files whose rule fails now (or is deferred)
  std::size_t waiting = 0;  // files waiting for an earlier rule, or cleared
  WallTime oldestOwed{};    // zero: nothing owed
};
// Every rule of `cfg`, by group and key; counters from `series` (`today` a
// localDayNumber), owed figures from `owed`.
std::vector<RuleRow> ruleRows(const Config& cfg, const std::vector<OwedRow>& owed,
                              const RuleSeriesSet& series, std::uint32_t today);

// One file of a search: its latest event and, where the ledger still holds
// it, each rule's state.
struct FileRow {
  std::uint64_t fileId = 0;
  std::string path;
  HistoryEvent last;
  std::size_t events = 0;
  bool recorded = false;  // the ledger holds a record of the path
  std::vector<RuleStateRow> rules;
};
FileRow fileRow(const HistoryFile& file, const std::optional<LedgerRecord>& record);

// A file search as the operator gives it: a name (any path containing it)
// or a glob, and a time range.
struct FileSearch {
  std::string text;  // as typed
  WallTime since{};
  WallTime until{};
  std::size_t offset = 0;
};
HistoryQuery historyQueryOf(const FileSearch& search);

}  // namespace dravel

namespace dravel {

// One page of the console, ready to print as HTML or JSON. Hrefs are
// complete relative URLs with their query values already encoded.
struct OwedView {
  std::vector<OwedRow> rows;       // this page's, at most kConsolePageRows
  std::size_t total = 0;           // owed in all
  std::size_t offset = 0;          // of rows[0]
  std::string prevHref, nextHref;  // empty: none
};

struct RulesView {
  std::vector<RuleRow> rows;
};

struct FilesView {
  FileSearch search;
  std::string sinceText, untilText;  // as typed
  std::string problem;               // why the search was not run, or failed
  bool historyOn = false;
  std::vector<FileRow> rows;
  std::string nextHref;
  std::size_t nextOffset = 0;  // 0: none
};

struct FileView {
  std::uint64_t fileId = 0;
  std::string path;  // from the events, or the ledger; empty when unknown
  bool historyOn = false;
  std::optional<LedgerRecord> record;
  std::vector<HistoryEvent> events;  // oldest first
  std::int64_t after = 0;            // the continuation this page started at
  std::int64_t next = 0;             // 0: the last page
  std::string nextHref;
  std::string problem;
};

// Rows on one page of the console.
inline constexpr std::size_t kConsolePageRows = 200;

}  // namespace dravel
