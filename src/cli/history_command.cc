/*
 * Prints the recorded events of one file or of the files a glob matches. runHistory reads the
 * configuration, turns the argument into the path the ledger uses, opens the SQLite or PostgreSQL
 * history and fetches it page by page. Events are printed as text lines while pages arrive, or
 * collected into one JSON array that is printed at the end. Problems go to standard error, so
 * standard output carries events only.
 */
#include "cli/history_command.h"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/ledger_commands.h"
#include "cli/since_time.h"
#include "config/config_file.h"
#include "ledger/ledger.h"
#include "logging/line_format.h"
#include "platform/cli_language.h"
#include "platform/file_system.h"
#include "process/paths.h"

namespace dravel {
namespace {

// A single [ is enough, so a file really named report[1].txt also counts as a glob at first;
// runHistory sorts that out with an exact query.
bool isGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

std::string ruleOf(const HistoryEvent& e) {
  return fmt::format(fmt::runtime(cliText("rule {}")), e.rule);
}

// Rounds down rather than towards zero, which keeps the time of day positive before 1970: one
// millisecond before the epoch falls on day -1 with 86399999 ms left, giving
// 1969-12-31T23:59:59.999Z. The JSON output uses UTC, while the text lines use isoTime's local
// time.
std::string utcIso(WallTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::milliseconds> hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}
// Every event gets the same keys; a value that is not known becomes null instead of being left
// out, so readers need not test for missing keys.
nlohmann::json eventJson(const HistoryEvent& e) {
  nlohmann::json j;
  j["id"] = e.id;
  j["time"] = utcIso(e.at);
  j["kind"] = std::string(historyKindName(e.kind));
  j["path"] = e.path;
  // A string of 16 hex digits padded with zeros: 255 becomes 00000000000000ff.
  j["file_id"] = fmt::format("{:016x}", historyFileId(e.path));
  j["fingerprint"] = e.fingerprint;
  // Groups are stored from 0 and shown from 1, so group 0 prints as 1 and a negative one as null.
  // Rule numbers are the configuration's own keys and are not shifted.
  j["group"] = e.group >= 0 ? nlohmann::json(e.group + 1) : nlohmann::json();
  j["rule"] = e.rule >= 0 ? nlohmann::json(e.rule) : nlohmann::json();
  j["target"] = e.target;
  // Negative means unknown; an empty file still reports 0.
  j["bytes"] = e.bytes >= 0 ? nlohmann::json(e.bytes) : nlohmann::json();
  j["duration_ms"] = e.duration.count();
  j["until"] = e.until != WallTime{} ? nlohmann::json(utcIso(e.until)) : nlohmann::json();
  j["detail"] = e.detail;
  j["instance"] = e.instance;
  return j;
}

// The history of the configured ledger: its SQLite file or the fleet's
// database; null (the problem printed) when there is none to read.
std::unique_ptr<HistoryReader> openHistory(const Config& cfg, const std::string& configFile) {
  std::unique_ptr<HistoryReader> reader;
  if (cfg.StateFile.empty()) {
    fmt::print(
        stderr,
        fmt::runtime(cliText(
            "dravel history: the delivery ledger is kept in memory only (state_file is empty in "
            "{}): its history lives in the service (see its status server)\n")),
        printableValue(configFile));
    return nullptr;
  }
  // state_file holds either a file name or a database connection string, and its form decides
  // which reader is opened.
  const Error e = isPostgresLedger(cfg.StateFile)
                      ? openPostgresHistoryReader(cfg.StateFile, &reader)
                      : openSqliteHistoryReader(cfg.StateFile, &reader);
  if (!e.ok()) {
    fmt::print(stderr, "dravel history: {}\n", printableValue(e.text()));
    return nullptr;
  }
  return reader;
}

}  // namespace

// The switch covers the event kinds without a default; a new kind needs a case here, or its line
// would show no more than the instance.
std::string historyEventText(const HistoryEvent& e) {
  std::string s;
  switch (e.kind) {
    case HistoryKind::kSeen:
      s = cliText("seen");
      if (e.bytes >= 0) s += fmt::format(fmt::runtime(cliText(" ({} bytes)")), e.bytes);
      break;
    case HistoryKind::kUnsettled:
      s = cliText("not settled yet: looked at again once it stops changing");
      break;
    case HistoryKind::kClaimed:
      s = cliText("claimed for ") + ruleOf(e);
      break;
    case HistoryKind::kDelivered:
      s = fmt::format(fmt::runtime(cliText("delivered by {} to {}")), ruleOf(e),
                      printableValue(e.target));
      if (e.bytes >= 0)
        s +=
            fmt::format(fmt::runtime(cliText(" ({} bytes in {} ms)")), e.bytes, e.duration.count());
      break;
    case HistoryKind::kSkipped:
      s = fmt::format(fmt::runtime(cliText("skipped by {}: {}")), ruleOf(e),
                      printableValue(e.detail));
      break;
    case HistoryKind::kFailed:
      // A failure need not belong to a rule; a negative number would otherwise be printed as if it
      // were one.
      s = e.rule >= 0 ? fmt::format(fmt::runtime(cliText("failed by {}: {}")), ruleOf(e),
                                    printableValue(e.detail))
                      : cliText("failed: ") + printableValue(e.detail);
      break;
    case HistoryKind::kRetryWaiting:
      s = fmt::format(fmt::runtime(cliText("waiting: {} retries at {}")), ruleOf(e),
                      isoTime(e.until));
      if (!e.detail.empty()) s += " (" + printableValue(e.detail) + ")";
      break;
    case HistoryKind::kWaitingEarlier:
      s = fmt::format(
          fmt::runtime(cliText("waiting: {} waits for an earlier rule to deliver first")),
          ruleOf(e));
      break;
    case HistoryKind::kQuarantined:
      s = cliText("quarantined: set aside to ") + printableValue(e.target);
      break;
    case HistoryKind::kRedeliveryRequested:
      s = cliText("redelivery requested for ") +
          (e.rule >= 0 ? ruleOf(e) : std::string(cliText("every rule")));
      break;
    case HistoryKind::kMovedAway:
      s = fmt::format(fmt::runtime(cliText("moved away by {} to {}")), ruleOf(e),
                      printableValue(e.target));
      break;
  }
  if (!e.fingerprint.empty() && e.kind == HistoryKind::kSeen) {
    s += cliText(" fingerprint ") + printableValue(e.fingerprint);
  }
  if (!e.instance.empty()) s += " [" + printableValue(e.instance) + "]";
  return s;
}

int runHistory(const SubcommandArgs& args) {
  Config cfg;
  if (Error e = readConfig(args.configFile, &cfg); !e.ok()) {
    fmt::print(stderr, "dravel history: {}\n", e.text());
    return 1;
  }
  HistoryQuery q;
  if (!args.since.empty()) {
    // The current time is passed in because forms such as 2h count back from now.
    if (Error e = parseSince(args.since, nowMoment().wall, &q.since); !e.ok()) {
      fmt::print(stderr, "dravel history: {}\n", printableValue(e.text()));
      return 1;
    }
  }
  q.rule = args.rule;
  q.glob = isGlob(args.path);
  std::string abs = args.path;
  if (!isAbsPath(abs)) {
    // A glob is joined to the working directory as it is written.
    std::string wd;
    // A plain path is made absolute in abs right here, while for a glob only the working directory
    // is fetched and joined below.
    Error e = q.glob ? currentDirectory(&wd) : getAbsPath("", args.path, &abs);
    if (!e.ok()) {
      fmt::print(stderr, "dravel history: {}\n", printableValue(e.text()));
      return 1;
    }
    if (q.glob) abs = joinPath(wd, args.path);
  }
  // A plain path is translated to the name under which the service records the file, whatever link
  // was typed. A glob is not, so it has to use the directory names the ledger holds.
  q.path = q.glob ? abs : keyedSourcePath(cfg, cleanPath(abs));
  std::unique_ptr<HistoryReader> reader = openHistory(cfg, args.configFile);
  if (reader == nullptr) return 1;
  if (q.glob) {
    // A name that holds glob characters itself is taken as that name when
    // the history knows it.
    HistoryQuery exact = q;
    exact.glob = false;
    exact.path = keyedSourcePath(cfg, cleanPath(abs));
    exact.limit = 1;
    HistoryPage found;
    // Read as a glob, report[1].txt matches report1.txt but not itself; one recorded event under
    // the literal name settles it. An error here is not reported, because the glob query that
    // follows reports its own.
    if (reader->query(exact, &found).ok() && !found.events.empty()) {
      q.glob = false;
      q.path = exact.path;
    }
  }
  // Holds the events until the end, so --json prints one complete array, or no array at all when a
  // later page fails. Memory use grows with the number of events.
  nlohmann::json all = nlohmann::json::array();
  std::size_t printed = 0;
  HistoryPage page;
  do {
    if (Error e = reader->query(q, &page); !e.ok()) {
      fmt::print(stderr, "dravel history: {}\n", printableValue(e.text()));
      return 1;
    }
    for (const HistoryEvent& e : page.events) {
      ++printed;
      if (args.json) {
        all.push_back(eventJson(e));
      } else {
        fmt::print("{} {}: {}\n", isoTime(e.at), printableValue(e.path), historyEventText(e));
      }
    }
    // page.next is where the following query continues; 0 means there are no more pages.
    q.after = page.next;
  } while (page.next != 0);
  // With --json an empty history prints [] and no message, so the output stays parseable.
  if (args.json) {
    // Names that are not UTF-8 keep their other characters.
    fmt::print("{}\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } else if (printed == 0) {
    fmt::print(stderr, fmt::runtime(cliText("dravel history: {}: no events recorded{}\n")),
               printableValue(q.path),
               args.since.empty() ? "" : cliText(" since ") + printableValue(args.since));
  }
  return 0;
}

}  // namespace dravel
