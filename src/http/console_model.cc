/*
 * Derives the console's rows from ledger records, configuration, counters and history, without
 * locks or I/O of its own. ruleStateRow puts one rule's state into a word, and owedRows builds on
 * it to list what is owed. ruleRows then counts those words per configured rule, so a new state
 * word has to be considered in both places. historyQueryOf turns a typed search into a glob for
 * the history.
 */
#include "http/console_model.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/path_style.h"

namespace dravel {
namespace {

std::string destinationOf(const CopyRule& r) {
  switch (r.Kind) {
    case RuleMode::kSftp: {
      // Never the password: login, server, port and folder only.
      std::string port = r.SFTP.Port.empty() ? "22" : r.SFTP.Port;
      return "sftp://" + r.SFTP.Login + "@" + r.SFTP.IPServer + ":" + port + "/" + r.SFTP.Folder;
    }
    case RuleMode::kExec:
      return r.Exec;
    default:
      return r.DstDir;
  }
}

// An absolute path's start: "/", or on Windows also "C:" or "\\".
bool isRooted(const std::string& glob) {
  // front() needs a non-empty text; historyQueryOf returns early on an empty search before it gets
  // here.
  if (glob.front() == '/') return true;
  if (kNativePathStyle != PathStyle::kWindows) return false;
  // The size check guards glob[1], so a single character such as "C" counts as relative.
  return glob.front() == '\\' || (glob.size() > 1 && glob[1] == ':');
}

}  // namespace

// The tests run in order and the first match wins, so a waiting rule is reported as waiting
// whatever the later tests would say.
RuleStateRow ruleStateRow(const RuleState& s) {
  RuleStateRow row;
  row.rule = s.key;
  row.deliveredAt = s.deliveredAt;
  row.target = s.target;
  row.failures = s.failures;
  row.nextRetry = s.nextRetry;
  row.error = s.lastError;
  if (s.waiting()) {
    row.state = "waiting";
  } else if (s.owed() && s.lastError.empty()) {
    // Owed and due again, with no failure of its own: its destination was
    // backed off after another file's failure.
    row.state = "deferred";
  } else if (s.owed()) {
    row.state = "failing";
  } else if (s.cleared()) {
    row.state = "redelivery";
  } else {
    row.state = "delivered";
  }
  return row;
}

// A quarantined file gives one row for the whole file. Any other file gives one row per rule that
// is owed or cleared, and none when all its rules are delivered.
std::vector<OwedRow> owedRows(const std::vector<Ledger::Attention>& records) {
  std::vector<OwedRow> rows;
  for (const Ledger::Attention& a : records) {
    const LedgerRecord& r = a.record;
    OwedRow base;
    base.path = a.path;
    base.fileId = historyFileId(a.path);
    base.group = r.group;
    base.since = r.takenAt;
    if (!r.quarantinedFrom.empty()) {
      OwedRow q = base;
      q.state = "quarantined";
      q.quarantinedFrom = r.quarantinedFrom;
      for (const RuleState& s : r.rules) {
        // Sums up all rules in one row: the last non-empty error wins, and failures take the
        // highest count, so 2 and 5 give 5 and not 7.
        if (!s.lastError.empty()) q.error = s.lastError;
        q.failures = std::max(q.failures, s.failures);
      }
      rows.push_back(std::move(q));
      continue;
    }
    for (const RuleState& s : r.rules) {
      if (!s.owed() && !s.cleared()) continue;
      OwedRow row = base;
      const RuleStateRow st = ruleStateRow(s);
      row.rule = s.key;
      row.state = st.state;
      row.failures = s.failures;
      row.nextRetry = s.nextRetry;
      row.error = s.lastError;
      rows.push_back(std::move(row));
    }
  }
  // Path and rule break ties between equal times. std::sort is not stable, and without them rows
  // could change places between two gatherings and shift across pages.
  std::sort(rows.begin(), rows.end(), [](const OwedRow& a, const OwedRow& b) {
    return std::tie(a.since, a.path, a.rule) < std::tie(b.since, b.path, b.rule);
  });
  return rows;
}

std::vector<RuleRow> ruleRows(const Config& cfg, const std::vector<OwedRow>& owed,
                              const RuleSeriesSet& series, std::uint32_t today) {
  std::vector<RuleRow> rows;
  // Both maps hold indexes and not pointers, because `rows` may reallocate while it grows.
  std::map<std::pair<std::int32_t, std::int64_t>, std::size_t> at;
  // The rules' series are labelled by the group's name, or its position.
  std::map<std::pair<std::string, std::int64_t>, std::size_t> atLabel;
  for (std::size_t g = 0; g < cfg.ScanGroups.size(); ++g) {
    const ScanGroup& group = cfg.ScanGroups[g];
    for (const auto& [key, rule] : group.Rules) {
      RuleRow row;
      row.group = static_cast<std::int32_t>(g);
      row.sources = group.SrcDirs;
      row.rule = key;
      row.mode = rule.Mode;
      row.destination = destinationOf(rule);
      at[{row.group, row.rule}] = rows.size();
      // An unnamed group at position 2 gets the label "2". This must match how the series are
      // labelled, or their counts find no row.
      atLabel[{group.Name.empty() ? std::to_string(g) : group.Name, row.rule}] = rows.size();
      rows.push_back(std::move(row));
    }
  }
  for (const RuleSeries* s : series.all()) {
    auto it = atLabel.find({s->group, s->rule});
    // A series whose rule is not in this configuration is skipped and adds no row.
    if (it == atLabel.end()) continue;
    RuleRow& row = rows[it->second];
    row.handledToday += s->handledToday.on(today);
    row.handledSinceStart += s->files.value();
    row.failuresSinceStart += s->failures.value();
  }
  for (const OwedRow& o : owed) {
    auto it = at.find({o.group, o.rule});
    // Owed rows without a matching configured rule are left out, so the counts here can add up to
    // less than the owed list.
    if (it == at.end()) continue;
    RuleRow& row = rows[it->second];
    // Everything else, such as "waiting" and "redelivery", counts as waiting.
    if (o.state == "failing" || o.state == "deferred") {
      ++row.failing;
    } else {
      ++row.waiting;
    }
    // WallTime{} means no time yet, so it must be tested first; as a plain minimum it could win
    // over real times.
    if (row.oldestOwed == WallTime{} || o.since < row.oldestOwed) row.oldestOwed = o.since;
  }
  return rows;
}

FileRow fileRow(const HistoryFile& file, const std::optional<LedgerRecord>& record) {
  FileRow row;
  row.fileId = file.fileId;
  row.path = file.path;
  row.last = file.last;
  row.events = file.events;
  if (record) {
    row.recorded = true;
    for (const RuleState& s : record->rules) row.rules.push_back(ruleStateRow(s));
  }
  return row;
}

HistoryQuery historyQueryOf(const FileSearch& search) {
  HistoryQuery q;
  q.since = search.since;
  q.until = search.until;
  // Without text only the time range limits the query, and `glob` keeps its default.
  if (search.text.empty()) return q;
  q.glob = true;
  if (search.text.find_first_of("*?[") == std::string::npos) {
    // A plain name: every path holding it.
    q.path = "*" + search.text + "*";
  } else if (isRooted(search.text) || search.text.front() == '*') {
    q.path = search.text;
  } else {
    // A relative glob names files under any directory.
    q.path =
        "*" + std::string(1, kNativePathStyle == PathStyle::kWindows ? '\\' : '/') + search.text;
  }
  return q;
}

}  // namespace dravel
