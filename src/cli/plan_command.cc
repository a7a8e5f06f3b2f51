#include "cli/plan_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli/ledger_commands.h"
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

struct Ledger {
  std::string file;  // empty: kept in memory, so nothing is recorded across a start
};

// One line per rule of `g` for the file `path` (`name` its last element).
void planFile(const Config& cfg, const ScanGroup& g, const std::string& path,
              const std::string& name, const FileIdentity& identity,
              const std::optional<LedgerRecord>& rec, WallTime now) {
  static const CopyRule kNoRule;
  fmt::print("{}\n", printableValue(path));
  if (needExclude(name, cfg, g, kNoRule)) {
    std::fputs(cliText("  nothing: excluded by excludemasks\n"), stdout);
    return;
  }
  const auto changedNs = std::chrono::nanoseconds(identity.mtimeNs);
  const auto age = now.time_since_epoch() - changedNs;
  if (g.MinAge > 0 && age < std::chrono::seconds(g.MinAge)) {
    fmt::print(fmt::runtime(cliText("  wait: changed less than min_age ({} s) ago\n")), g.MinAge);
    return;
  }
  const bool changed = rec && !(rec->identity == identity && rec->fingerprintFits(identity));
  RecordFacts facts;
  facts.sameContent = rec.has_value();
  facts.handled = rec && rec->handled;
  facts.ownGroup = rec && rec->group == g.Index;
  if (changed)
    std::fputs(cliText("  read again: changed since its fingerprint was taken; as recorded:\n"),
               stdout);
  std::vector<EarlierRule> earlier;
  for (ConfigInt key : g.getRuleKeys()) {
    const CopyRule& rule = g.Rules.at(key);
    const RuleState* s = rec ? rec->rule(key) : nullptr;
    const RulePlan plan = planRule(needProcess(name, &g, cfg, rule), facts, s, now);
    // A copy: the list grows below.
    std::optional<EarlierRule> waited;
    if (acts(plan)) {
      if (const EarlierRule* w = removalWaitsFor(rule, earlier)) waited = *w;
    }
    if (const auto standing = standingOfPlan(plan)) earlier.push_back({key, *standing});
    std::string what;
    if (waited) {
      what =
          waited->standing == Standing::kActs
              ? fmt::format(fmt::runtime(cliText("deliver once rule {} delivered it")), waited->key)
              : fmt::format(fmt::runtime(cliText("wait for rule {}")), waited->key);
    } else {
      switch (plan) {
        case RulePlan::kNotSelected:
          continue;
        case RulePlan::kHandle:
          what = cliText("deliver");
          break;
        case RulePlan::kHandleAgain:
          what = cliText("deliver again (a redelivery was requested)");
          break;
        case RulePlan::kRetryNow:
          what = fmt::format(fmt::runtime(cliText("retry now (failed {0} time{1})")), s->failures,
                             s->failures == 1 ? "" : "s");
          break;
        case RulePlan::kRetryLater:
          what = fmt::format(fmt::runtime(cliText("retry at {0} (failed {1} time{2})")),
                             isoTime(s->nextRetry), s->failures, s->failures == 1 ? "" : "s");
          break;
        case RulePlan::kSkipDone:
          what = cliText("skip: done");
          break;
      }
    }
    fmt::print(fmt::runtime(cliText("  rule {} ({}): {}\n")), key, printableValue(rule.Mode), what);
  }
}

}  // namespace

int runPlan(const SubcommandArgs& args) {
  Config cfg;
  if (Error e = readConfig(args.configFile, &cfg); !e.ok()) {
    fmt::print(stderr, "dravel plan: {}\n", printableValue(e.text()));
    return 1;
  }
  if (isPostgresLedger(cfg.StateFile)) {
    fmt::print(
        stderr,
        fmt::runtime(cliText(
            "dravel plan: the delivery ledger is the PostgreSQL database {} (fleet mode); plan "
            "works on a ledger file only\n")),
        redactConninfo(cfg.StateFile));
    return 1;
  }
  FileInfo ledgerInfo;
  const bool ledgerFile = !cfg.StateFile.empty() && fileStatus(cfg.StateFile, &ledgerInfo).ok();
  if (cfg.StateFile.empty()) {
    std::fputs(
        cliText("ledger: in memory only (state_file is empty): a start handles every file anew\n"),
        stdout);
  } else if (!ledgerFile) {
    fmt::print(fmt::runtime(cliText("ledger: {} does not exist yet: every file is new to it\n")),
               printableValue(cfg.StateFile));
  }
  const WallTime now = nowMoment().wall;
  int status = 0;
  for (const ScanGroup& g : cfg.ScanGroups) {
    if (!g.Enabled) continue;
    for (const std::string& srcDir : g.SrcDirs) {
      std::string dir;
      if (Error e = getAbsPath(srcDir, "", &dir); !e.ok()) {
        fmt::print(stderr, "dravel plan: {}\n", printableValue(e.text()));
        status = 1;
        continue;
      }
      std::vector<DirEntry> entries;
      if (Error e = listDirectory(dir, &entries); !e.ok()) {
        fmt::print(
            fmt::runtime(cliText("{}: not listed: {}{}\n")), printableValue(dir),
            printableValue(e.text()),
            e.isNotFound() && g.CreateSrc ? cliText(" (made by the first pass, create_src)") : "");
        continue;
      }
      std::sort(entries.begin(), entries.end(),
                [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
      for (const DirEntry& entry : entries) {
        if (entry.type != FileType::kRegular) continue;
        const std::string path = joinPath(dir, entry.name);
        FileInfo info;
        if (!fileStatus(path, &info).ok()) continue;  // gone meanwhile
        std::optional<LedgerRecord> rec;
        std::vector<Redelivery> waiting;
        if (ledgerFile) {
          if (Error e = readSqliteLedger(cfg.StateFile, path, &rec, &waiting); !e.ok()) {
            fmt::print(stderr, "dravel plan: {}\n", printableValue(e.text()));
            return 1;
          }
        }
        planFile(cfg, g, path, entry.name, info.identity, afterRequests(rec, waiting), now);
      }
    }
  }
  return status;
}

}  // namespace dravel
