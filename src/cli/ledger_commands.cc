/*
 * Answers what the SQLite ledger knows of one file and what the next pass would do with it, and
 * files requests to deliver it again. Both commands start with prepare, which loads the
 * configuration, finds the file's ledger path and reads its record, pending requests and started
 * commands into a Target. runExplain prints these and then a forecast built with the planning
 * functions of the pipeline. runRedeliver changes no record itself: it stores a request for the
 * service to apply. The time, path and request helpers at the end also serve other code, such as
 * the history command.
 */
#include "cli/ledger_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/config_file.h"
#include "config/mask.h"
#include "ledger/ledger.h"
#include "logging/line_format.h"
#include "pipeline/removal_gate.h"
#include "pipeline/rule_plan.h"
#include "platform/cli_language.h"
#include "platform/file_system.h"
#include "platform/local_time.h"
#include "process/paths.h"

namespace dravel {
namespace {

// Names and paths, here and in every line printed, with the log's escapes
// where they are needed: each field stays one line, and no control character
// reaches the terminal.
std::string groupText(const ScanGroup& g) {
  std::vector<std::string> dirs;
  for (const std::string& d : g.SrcDirs) dirs.push_back(printableValue(d));
  // Index counts from 0 but groups are shown from 1, as in the history's JSON.
  return fmt::format("{} (src_dirs {}{})", g.Index + 1, fmt::join(dirs, ", "),
                     g.Enabled ? "" : cliText("; disabled"));
}

// Mode and destination; an SFTP rule's login and server, never its secrets.
std::string ruleText(const CopyRule& r) {
  if (r.Mode == "copy" || r.Mode == "move")
    return r.Mode + cliText(" to ") + printableValue(r.DstDir);
  if (r.Mode == "SFTP") {
    // Folder follows the port directly, so the slash between them has to come from Folder itself.
    // The password is left out of the text on purpose of display: login, server, port and folder
    // are all that is shown.
    return cliText("SFTP to ") + printableValue("sftp://" + r.SFTP.Login + "@" + r.SFTP.IPServer +
                                                ":" + r.SFTP.Port + r.SFTP.Folder);
  }
  if (r.Mode == "exec") return "exec " + printableValue(r.Exec);
  // A mode not listed above is shown as the configuration spells it.
  return printableValue(r.Mode);
}

bool sameDirectory(const std::string& a, const std::string& b) {
  // Equal names match even when the directory is gone. Otherwise both must exist, since canonical
  // resolves links on disk: with /in linked to /data/in, the two names compare equal. Two error
  // codes are used so that success on the second cannot hide a failure on the first.
  if (a == b) return true;
  std::error_code ec1, ec2;
  const auto ra = std::filesystem::canonical(a, ec1);
  const auto rb = std::filesystem::canonical(b, ec2);
  return !ec1 && !ec2 && ra == rb;
}

// What both commands need: the configuration, the source file named as the
// service names it, and what the ledger file holds of it.
struct Target {
  // Owns the configuration that groups points into, so it has to live as long as those pointers
  // are used.
  std::shared_ptr<const Config> cfg;
  std::string path;  // absolute, as the ledger keys it
  std::string name;  // bare name
  // Groups (enabled or not) with a source directory that holds the file.
  std::vector<const ScanGroup*> groups;
  std::optional<LedgerRecord> record;  // as the ledger file holds it
  std::vector<Redelivery> waiting;     // requests the service has not applied yet
  std::vector<CommandIntent> intents;  // commands started and not ended
};

// Prints the problem and returns false when the command cannot go on.
bool prepare(const char* command, const SubcommandArgs& args, Target* t) {
  // The steps depend on each other: the configuration names the ledger and the source directories,
  // the directories decide the path, and the path is the key for reading the ledger. Each failure
  // prints its own message, and the caller just returns 1.
  auto cfg = std::make_shared<Config>();
  if (Error e = readConfig(args.configFile, cfg.get()); !e.ok()) {
    fmt::print(stderr, "dravel {}: {}\n", command, e.text());
    return false;
  }
  if (cfg->StateFile.empty()) {
    fmt::print(stderr,
               fmt::runtime(cliText(
                   "dravel {}: the delivery ledger is kept in memory only (state_file is empty in "
                   "{}): there is no ledger file to {}\n")),
               command, printableValue(args.configFile),
               std::string_view(command) == "explain" ? cliText("read") : cliText("write"));
    return false;
  }
  if (isPostgresLedger(cfg->StateFile)) {
    // The fleet's records live in the database; these commands read and
    // write the SQLite file of a single host only.
    fmt::print(
        stderr,
        fmt::runtime(cliText(
            "dravel {}: the delivery ledger is the PostgreSQL database {} (fleet mode); {} works "
            "on a ledger file only\n")),
        command, redactConninfo(cfg->StateFile), command);
    return false;
  }
  std::string abs;
  if (isAbsPath(args.path)) {
    abs = cleanPath(args.path);
  } else if (Error e = getAbsPath("", args.path, &abs); !e.ok()) {
    fmt::print(stderr, "dravel {}: {}\n", command, printableValue(e.text()));
    return false;
  }
  t->name = baseName(abs);
  // Fills t->groups with pointers into *cfg. They stay valid after the move below, because moving
  // the shared_ptr hands over ownership and leaves the Config where it is.
  t->path = keyedSourcePath(*cfg, abs, &t->groups);
  t->cfg = std::move(cfg);
  // Has to use the keyed path: a name typed through another link would find no record.
  if (Error e = readSqliteLedger(t->cfg->StateFile, t->path, &t->record, &t->waiting, &t->intents);
      !e.ok()) {
    fmt::print(stderr, "dravel {}: {}\n", command, printableValue(e.text()));
    return false;
  }
  return true;
}

void printRecord(const Target& t, const LedgerRecord& r) {
  fmt::print(fmt::runtime(cliText("fingerprint: {}\n")),
             r.hash.empty() ? cliText("none (never read)") : printableValue(r.hash));
  fmt::print(fmt::runtime(cliText("fingerprint taken: {}\n")), isoTime(r.takenAt));
  fmt::print(fmt::runtime(cliText("handled: {}\n")), r.handled ? cliText("yes") : cliText("no"));
  if (!r.quarantinedFrom.empty()) {
    fmt::print(
        fmt::runtime(cliText(
            "quarantined: set aside from {} after its rules kept failing (see {}.reason)\n")),
        r.quarantinedFrom, baseName(t.path));
  }
  const auto& groups = t.cfg->ScanGroups;
  // The record keeps the group's position from when the file was handled, and the configuration
  // may have become shorter since. With two groups left, a stored 2 fails the range test and is
  // shown as "3 (no longer in the configuration)".
  const ScanGroup* g = r.group >= 0 && static_cast<std::size_t>(r.group) < groups.size()
                           ? &groups[static_cast<std::size_t>(r.group)]
                           : nullptr;
  fmt::print(
      fmt::runtime(cliText("group: {}\n")),
      g != nullptr
          ? groupText(*g)
          : fmt::format(fmt::runtime(cliText("{} (no longer in the configuration)")), r.group + 1));
  for (const RuleState& s : r.rules) {
    // Asked before at(), which throws for a missing key; a rule may have been removed while its
    // state is still recorded.
    const bool known = g != nullptr && g->Rules.count(static_cast<ConfigInt>(s.key)) > 0;
    fmt::print(fmt::runtime(cliText("rule {}: {}\n")), s.key,
               known ? ruleText(g->Rules.at(static_cast<ConfigInt>(s.key)))
                     : cliText("no longer in the configuration"));
    // A default time means the rule has not delivered, so there is no target to show either.
    if (s.deliveredAt != WallTime{}) {
      fmt::print(fmt::runtime(cliText("rule {} delivered: {}\n")), s.key, isoTime(s.deliveredAt));
      fmt::print(fmt::runtime(cliText("rule {} target: {}\n")), s.key, printableValue(s.target));
    }
    // A waiting rule shows the reason instead of failures and a retry time. The last error is
    // tested separately below, so a rule that waits and is also owed still shows it.
    if (s.waiting()) {
      fmt::print(fmt::runtime(cliText(
                     "rule {} waiting: for an earlier rule of its group to deliver first\n")),
                 s.key);
    } else if (s.owed()) {
      fmt::print(fmt::runtime(cliText("rule {} failures: {}\n")), s.key, s.failures);
      fmt::print(fmt::runtime(cliText("rule {} next retry: {}\n")), s.key, isoTime(s.nextRetry));
    }
    if (s.owed() && !s.lastError.empty()) {
      fmt::print(fmt::runtime(cliText("rule {} last error: {}\n")), s.key,
                 printableValue(s.lastError));
    }
    if (s.cleared())
      fmt::print(fmt::runtime(cliText("rule {} cleared: a redelivery was requested\n")), s.key);
  }
}

// What a worker would decide for each rule of `g`, given the record the
// pass would find: the worker's own plan of each rule.
void printRuleDecisions(const Target& t, const ScanGroup& g, const FileInfo& file,
                        const std::optional<LedgerRecord>& rec, const std::string& prefix) {
  // One moment serves all rules, so their retry times are judged against the same clock reading.
  const WallTime now = nowMoment().wall;
  // The tests go from the least known to the most: no record, a changed file, a fingerprint taken
  // too soon after the last change, and finally one that can stand. Just the opening line depends
  // on this; the loop below runs in all four cases.
  if (!rec) {
    fmt::print(
        fmt::runtime(cliText(
            "{}: the file is read, fingerprinted and handled by every rule that selects it\n")),
        prefix);
  } else if (!(rec->identity == file.identity)) {
    fmt::print(
        fmt::runtime(cliText(
            "{}: the file changed since its fingerprint was taken: it is read again; a changed "
            "content is handled afresh by every rule that selects it, the same content as "
            "below\n")),
        prefix);
  } else if (!rec->fingerprintFits(file.identity)) {
    fmt::print(
        fmt::runtime(cliText(
            "{}: the fingerprint was taken less than a second after the file's last change: it is "
            "read again; a changed content is handled afresh by every rule that selects it, the "
            "same content as below\n")),
        prefix);
  } else {
    fmt::print(fmt::runtime(
                   cliText("{}: the fingerprint stands for the file as it is (not read again)\n")),
               prefix);
  }
  // The content is taken to be the recorded one, as the lines above say.
  RecordFacts facts;
  // True whenever a record exists, even if the file has changed since: the forecast shows what
  // happens when a new read finds the same content.
  facts.sameContent = rec.has_value();
  facts.handled = rec && rec->handled;
  facts.ownGroup = rec && rec->group == g.Index;
  // Collects the standing of the rules already visited, because a rule that takes the file away
  // may have to wait for one before it. The loop therefore has to follow the order of getRuleKeys.
  std::vector<EarlierRule> earlier;
  for (ConfigInt key : g.getRuleKeys()) {
    const CopyRule& rule = g.Rules.at(key);
    // Null when there is no record or the record has no state for this rule yet.
    const RuleState* s = rec ? rec->rule(key) : nullptr;
    std::string decision;
    const RulePlan plan = planRule(needProcess(t.name, &g, *t.cfg, rule), facts, s, now);
    // A rule that would not act now has nothing to hold back, so it is not asked to wait.
    const EarlierRule* waited = acts(plan) ? removalWaitsFor(rule, earlier) : nullptr;
    // Kept as a bool because waited points into earlier, and the push_back below may move the
    // elements. The pointer must not be used after that.
    const bool waits = waited != nullptr;
    if (waits) {
      fmt::print(fmt::runtime(cliText("{} rule {}: {}\n")), prefix, key,
                 waited->standing == Standing::kActs
                     ? fmt::format(fmt::runtime(cliText("handled once rule {} delivered the file")),
                                   waited->key)
                     : fmt::format(fmt::runtime(cliText("waiting for rule {}")), waited->key));
    }
    // Comes after the waiting test, so a rule cannot wait for itself, and before the continue, so
    // a rule that waits is still seen by the later ones.
    if (const auto standing = standingOfPlan(plan)) earlier.push_back({key, *standing});
    if (waits) continue;
    switch (plan) {
      case RulePlan::kNotSelected:
        decision = cliText("not selected (masks, excludemasks)");
        break;
      case RulePlan::kHandle:
        decision = cliText("handled");
        break;
      case RulePlan::kHandleAgain:
        decision = cliText("handled again (redelivery requested)");
        break;
      case RulePlan::kRetryLater:
      case RulePlan::kRetryNow:
        // Both retry cases read s, so planRule must choose them only for a rule with a recorded
        // state.
        decision = plan == RulePlan::kRetryLater ? cliText("retried at ") + isoTime(s->nextRetry)
                                                 : cliText("retried now");
        // The second argument adds the plural: 1 gives "failed 1 time", 3 gives "failed 3 times".
        decision += fmt::format(fmt::runtime(cliText(" (failed {0} time{1})")), s->failures,
                                s->failures == 1 ? "" : "s");
        break;
      case RulePlan::kSkipDone:
        decision = cliText("skipped: already transferred");
        break;
    }
    fmt::print(fmt::runtime(cliText("{} rule {}: {}\n")), prefix, key, decision);
  }
}

void printDecision(const Target& t, const std::optional<LedgerRecord>& recorded,
                   const std::vector<Redelivery>& waiting, const FileInfo* file) {
  // The cases that end the forecast come first: a missing file, something other than a regular
  // file, then no enabled group. A null file stands for a missing one.
  if (file == nullptr) {
    std::fputs(
        cliText("next pass: nothing: the file does not exist (its record goes when a pass lists "
                "its directory)\n"),
        stdout);
    return;
  }
  if (!file->isRegular) {
    std::fputs(cliText("next pass: nothing: not a regular file\n"), stdout);
    return;
  }
  std::vector<const ScanGroup*> enabled;
  for (const ScanGroup* g : t.groups) {
    // Target keeps disabled groups too, so they have to be dropped here before the forecast.
    if (g->Enabled) enabled.push_back(g);
  }
  if (enabled.empty()) {
    std::fputs(
        cliText("next pass: nothing: no enabled scan group has the file's directory among its "
                "src_dirs\n"),
        stdout);
    return;
  }
  // needExclude wants a rule, and this empty one keeps any single rule's settings out of the
  // group-wide test. The rules' own masks are judged later, through needProcess.
  static const CopyRule kNoRule;
  // Works on the record as it will be once the pending requests are applied, since the service
  // does that before its next pass.
  const std::optional<LedgerRecord> rec = afterRequests(recorded, waiting);
  for (const ScanGroup* g : enabled) {
    const std::string prefix =
        enabled.size() == 1
            ? cliText("next pass")
            : fmt::format(fmt::runtime(cliText("next pass group {}")), g->Index + 1);
    if (needExclude(t.name, *t.cfg, *g, kNoRule)) {
      fmt::print(fmt::runtime(cliText("{}: nothing: excluded by excludemasks\n")), prefix);
      continue;
    }
    printRuleDecisions(t, *g, *file, rec, prefix);
  }
}

// The event of the history that took `path` away (a move, the
// quarantine), when the ledger keeps one; the newest.
std::optional<HistoryEvent> departureOf(const Config& cfg, const std::string& path) {
  std::unique_ptr<HistoryReader> reader;
  // A history that cannot be opened or read counts as no known departure, so runExplain goes on
  // without this detail.
  if (!openSqliteHistoryReader(cfg.StateFile, &reader).ok()) return std::nullopt;
  HistoryQuery q;
  q.path = path;
  // The order matters for the loop: the first departure met is the latest one. If the file was
  // moved and a new one was seen under the same name, the seen event comes first and ends the
  // search.
  q.newestFirst = true;
  HistoryPage page;
  if (!reader->query(q, &page).ok()) return std::nullopt;
  for (const HistoryEvent& e : page.events) {
    if (e.kind == HistoryKind::kMovedAway || e.kind == HistoryKind::kQuarantined) return e;
    // Seen again after it went: the path names another file now.
    if (e.kind == HistoryKind::kSeen) break;
  }
  return std::nullopt;
}

std::string requestText(const Redelivery& r) {
  // A request without a rule number is for every rule.
  return r.rule ? fmt::format(fmt::runtime(cliText("rule {}")), *r.rule)
                : std::string(cliText("every rule"));
}

}  // namespace

std::optional<LedgerRecord> afterRequests(std::optional<LedgerRecord> rec,
                                          const std::vector<Redelivery>& waiting) {
  // Requests are applied in their given order to a copy, so the caller's record stays as it was
  // read. One without a rule drops the whole record, and the rest then have nothing to change. One
  // for rule 2 replaces that rule's state with a blank one holding just the key, so its delivery
  // time and failures vanish while other rules keep theirs.
  for (const Redelivery& r : waiting) {
    if (!rec) break;
    if (!r.rule) {
      rec.reset();
    } else {
      RuleState cleared;
      cleared.key = *r.rule;
      rec->ruleFor(*r.rule) = cleared;
    }
  }
  return rec;
}

std::string isoTime(WallTime t) {
  // Rounds down, so a time before 1970 with a fraction falls into the right second.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  LocalTime local;
  // A time that cannot be converted to local time is still printed, as @ and the seconds since
  // 1970.
  if (!toLocalTime(tt, &local)) return fmt::format("@{}", secs);
  const std::tm& tm = local.fields;
  const long off = local.utcOffset;
  // The sign is split off first, because dividing a negative offset would give negative minutes.
  // For -12600 seconds, 12600 / 3600 is 3 and 12600 / 60 % 60 is 30, printed as -03:30.
  const long abs = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     off < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

std::string keyedSourcePath(const Config& cfg, const std::string& abs,
                            std::vector<const ScanGroup*>* groups) {
  // Compares the file's own directory with the configured source directories, so a file in a
  // subdirectory of one does not match. With /data/in configured and /in linked to it, /in/a.txt
  // becomes /data/in/a.txt. Without a match the path comes back unchanged.
  const std::string name = baseName(abs);
  const std::string dir = dirPart(abs);
  std::string path = abs;
  bool keyed = false;
  for (const ScanGroup& g : cfg.ScanGroups) {
    for (const std::string& srcDir : g.SrcDirs) {
      std::string src;
      // A source directory that cannot be made absolute is passed over rather than ending the
      // search.
      if (!getAbsPath(srcDir, "", &src).ok() || !sameDirectory(src, dir)) continue;
      // The service names the file by its source directory as configured,
      // whatever links PATH went through.
      if (!keyed) path = joinPath(src, name);
      // The first match fixes the path; later groups are still added to the list but no longer
      // change the name.
      keyed = true;
      if (groups != nullptr) groups->push_back(&g);
      // Leaves this group after one match, so it is listed once even if two of its directories are
      // the same one.
      break;
    }
  }
  return path;
}

int runExplain(const SubcommandArgs& args) {
  Target t;
  if (!prepare("explain", args, &t)) return 1;
  const std::optional<LedgerRecord>& record = t.record;
  FileInfo info;
  const Error status = linkStatus(t.path, &info);
  // A missing file is a valid answer here, for its record or history may remain; any other error
  // ends the command.
  if (!status.ok() && !status.isNotFound()) {
    fmt::print(stderr, "dravel explain: {}\n", printableValue(status.text()));
    return 1;
  }
  const bool exists = status.ok();
  // A file that went leaves no record; its history may say where to.
  const std::optional<HistoryEvent> gone =
      !record && !exists ? departureOf(*t.cfg, t.path) : std::nullopt;
  if (!record && !exists && !gone) {
    fmt::print(
        stderr,
        fmt::runtime(cliText("dravel explain: {}: no such file, and no record in the ledger {}\n")),
        printableValue(t.path), printableValue(t.cfg->StateFile));
    return 1;
  }

  // Printing starts only after the checks that can fail, so a run that ends with status 1 up there
  // leaves standard output empty.
  fmt::print(fmt::runtime(cliText("path: {}\n")), printableValue(t.path));
  fmt::print(fmt::runtime(cliText("ledger: {}\n")), printableValue(t.cfg->StateFile));
  if (!exists) {
    std::fputs(cliText("file: missing\n"), stdout);
  } else if (!info.isRegular) {
    std::fputs(cliText("file: not a regular file\n"), stdout);
  } else {
    fmt::print(fmt::runtime(cliText("file: {} bytes, modified {}\n")), info.size,
               isoTime(info.modTime));
  }
  if (record) {
    printRecord(t, *record);
  } else {
    std::fputs(cliText("record: none\n"), stdout);
  }
  if (gone) {
    fmt::print(fmt::runtime(cliText("{}: {} at {}\n")),
               gone->kind == HistoryKind::kMovedAway ? cliText("moved") : cliText("quarantined"),
               gone->kind == HistoryKind::kMovedAway
                   ? fmt::format(fmt::runtime(cliText("by rule {} to {}")), gone->rule,
                                 printableValue(gone->target))
                   : cliText("set aside to ") + printableValue(gone->target),
               isoTime(gone->at));
  }
  for (const CommandIntent& i : t.intents) {
    // A held command needs a redelivery request before it runs again, while the other kind may
    // still be running, so the two are worded differently.
    if (i.held) {
      fmt::print(
          fmt::runtime(cliText(
              "rule {} held: its command, started {}, was running when the service died; it runs "
              "again only after dravel redeliver\n")),
          i.rule, isoTime(i.since));
    } else {
      const std::string group =
          i.group.empty() ? ""
                          : fmt::format(fmt::runtime(cliText(", process group {}")), i.group.group);
      fmt::print(
          fmt::runtime(cliText(
              "rule {} command: started {}{} and not finished (if the service is not running, it "
              "was interrupted and may have run)\n")),
          i.rule, isoTime(i.since), group);
    }
  }
  for (const Redelivery& r : t.waiting) {
    fmt::print(fmt::runtime(cliText(
                   "requested: redelivery by {} at {}, applied before the service's next pass\n")),
               requestText(r), isoTime(r.requestedAt));
  }
  // Gets the record as read together with the requests; printDecision applies them itself. Passing
  // null tells it that the file is missing.
  printDecision(t, record, t.waiting, exists ? &info : nullptr);
  return 0;
}

int runRedeliver(const SubcommandArgs& args) {
  Target t;
  if (!prepare("redeliver", args, &t)) return 1;
  const std::optional<LedgerRecord>& record = t.record;
  // Without a record there is no delivery to repeat, so the command stops before writing anything.
  if (!record) {
    fmt::print(stderr,
               fmt::runtime(cliText(
                   "dravel redeliver: {}: no record in the ledger {}: there is nothing to deliver "
                   "again (a file without a record is handled anyway when a group selects it)\n")),
               printableValue(t.path), printableValue(t.cfg->StateFile));
    return 1;
  }
  if (args.rule) {
    const auto& groups = t.cfg->ScanGroups;
    const bool inGroup = record->group >= 0 &&
                         static_cast<std::size_t>(record->group) < groups.size() &&
                         groups[static_cast<std::size_t>(record->group)].Rules.count(
                             static_cast<ConfigInt>(*args.rule)) > 0;
    // Either proof is enough: the rule is configured in the file's group, or the record has a
    // state for it. A rule removed from the configuration can thus still be named if it once
    // handled the file.
    if (!inGroup && record->rule(*args.rule) == nullptr) {
      fmt::print(stderr,
                 fmt::runtime(cliText("dravel redeliver: {}: its scan group {} has no rule {}\n")),
                 printableValue(t.path), record->group + 1, *args.rule);
      return 1;
    }
  }
  Redelivery request;
  request.path = t.path;
  // Left empty without --rule, which asks for every rule.
  request.rule = args.rule;
  if (Error e = requestSqliteRedelivery(t.cfg->StateFile, &request); !e.ok()) {
    fmt::print(stderr, "dravel redeliver: {}\n", printableValue(e.text()));
    return 1;
  }
  // Printed only after the request was stored; the delivery itself is still to come.
  fmt::print(fmt::runtime(cliText("requested: redelivery of {} by {}\n")), printableValue(t.path),
             requestText(request));
  std::fputs(
      cliText("applied: by the running service before its next pass, or at its next start\n"),
      stdout);
  return 0;
}

}  // namespace dravel
