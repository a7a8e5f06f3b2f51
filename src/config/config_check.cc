/*
 * Turns a configuration into a list of findings with severity, line and text, and prints them or
 * sends them to the log. checkConfigFile reads the file; if that fails, the decoder's errors
 * become the findings, otherwise checkConfig runs a Checker over the records. The Checker goes
 * through the global settings, the groups with their rules, the alerts and the further checks kept
 * elsewhere, collecting into one list that is then sorted by line and freed of repeats. What the
 * environment offers decides how far it goes: without absPath no directory is looked at, and
 * without notes no hints are given.
 */
#include "config/config_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <span>

#include "base/path_rules.h"
#include "config/alerts_check.h"
#include "config/config_file.h"
#include "config/config_preflight.h"
#include "config/exec_nesting.h"
#include "config/key_hygiene.h"
#include "config/remote_source.h"
#include "logging/init_logger.h"
#include "logging/logger.h"
#include "platform/cli_language.h"
#include "platform/file_system.h"
#include "platform/messages.h"

namespace dravel {
namespace {

using Severity = ConfigFinding::Severity;

// Words are compared exactly, so sftp is an unknown mode; the lists also supply the suggestions.
constexpr std::string_view kModes[] = {"copy", "move", "SFTP", "exec"};
constexpr std::string_view kIfExists[] = {"skip", "replace"};
constexpr std::string_view kAfterFailed[] = {"wait", "proceed"};
// Used for suggestions only: isLogLevel decides what is accepted, so a new level has to be added
// in both places. The same holds for the languages and parseLanguage.
constexpr std::string_view kLogLevels[] = {"DEBUG", "INFO", "ERROR"};
constexpr std::string_view kLanguages[] = {"ru", "en"};
constexpr std::string_view kAfterCrash[] = {"rerun", "hold"};

bool oneOf(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Gives the tail of a message, or nothing when no word is near enough, so callers can put it in
// the last placeholder without a test of their own.
std::string didYouMean(std::span<const std::string_view> words, std::string_view w) {
  std::string near = closestWord(words, w);
  return near.empty() ? std::string()
                      : fmt::format(fmt::runtime(cliText("; did you mean {}?")), near);
}

// `inner` is `outer` or lies below it (both absolute and clean).
bool within(const std::string& inner, const std::string& outer) {
  // A common beginning is not enough: /data/inbox starts with /data/in, but the next character is
  // b and not a separator, so it is not inside. The test of outer's last character is for a root
  // such as /, whose separator is already part of the prefix.
  if (inner.size() < outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return inner.size() == outer.size() || isPathSeparator(inner[outer.size()]) ||
         isPathSeparator(outer.back());
}

// Collects the findings of one configuration: config() fills the list, take() then hands it over.
// The path strings name a setting's place in the file, such as scangroups.0.rules.2, and are what
// lines are looked up by.
class Checker {
 public:
  Checker(const ConfigSource& source, const CheckEnvironment& env) : src_(source), env_(env) {}

  void config(const Config& cfg) {
    for (const UnknownKey& u : src_.unknownKeys) {
      add(Severity::kError, u.line, unknownKeyMessage(u.record, u.key));
    }
    if (!src_.exposedSecret.empty()) add(Severity::kWarning, 0, src_.exposedSecret);
    if (cfg.RescanInterval <= 0) {
      add(Severity::kWarning, src_.lineOf("rescaninterval", src_.rootLine),
          fmt::format(fmt::runtime(cliText(
                          "rescaninterval is {}: a pass every second, each one listing every "
                          "source directory; add `rescaninterval: 10`")),
                      cfg.RescanInterval));
    }
    // The limits differ on purpose of their meaning: here 0 is already out of range, while for
    // prune_after and max_dir_workers below 0 is a valid value and only negative ones are
    // reported.
    if (cfg.FullPassEvery < 1) {
      add(Severity::kWarning, src_.lineOf("full_pass_every", src_.rootLine),
          fmt::format(fmt::runtime(cliText(
                          "full_pass_every is {}: every pass looks at every file, as with 1")),
                      cfg.FullPassEvery));
    }
    if (cfg.PruneAfter < 0) {
      add(Severity::kWarning, src_.lineOf("prune_after", src_.rootLine),
          fmt::format(fmt::runtime(cliText(
                          "prune_after is {}: records of gone files go after three listings, as "
                          "with 0")),
                      cfg.PruneAfter));
    }
    if (cfg.MaxDirWorkers < 0) {
      add(Severity::kWarning, src_.lineOf("max_dir_workers", src_.rootLine),
          fmt::format(
              fmt::runtime(cliText("max_dir_workers is {}: treated as 0, the measured default")),
              cfg.MaxDirWorkers));
    }
    if (cfg.LedgerCommitMs <= 0) {
      add(Severity::kWarning, src_.lineOf("ledger_commit_ms", src_.rootLine),
          fmt::format(fmt::runtime(cliText(
                          "ledger_commit_ms is {}: the ledger commits whenever it can, a sync each "
                          "time, which slows the delivery of many small files")),
                      cfg.LedgerCommitMs));
    }
    if (cfg.HistoryDays <= 0) {
      add(Severity::kWarning, src_.lineOf("history_days", src_.rootLine),
          fmt::format(fmt::runtime(cliText(
                          "history_days is {}: no per-file history is kept, `dravel history` and "
                          "`dravel explain` find no past events")),
                      cfg.HistoryDays));
    }
    if (cfg.HistoryMaxMb < 1) {
      add(Severity::kWarning, src_.lineOf("history_max_mb", src_.rootLine),
          fmt::format(fmt::runtime(cliText(
                          "history_max_mb is {}: taken as 1, the least the history keeps (set "
                          "history_days: 0 to keep none)")),
                      cfg.HistoryMaxMb));
    }
    if (!isLogLevel(cfg.LogLevel)) {
      add(Severity::kError, src_.lineOf("loglevel", src_.rootLine),
          fmt::format(
              fmt::runtime(cliText(
                  "loglevel \"{}\" is not DEBUG, INFO or ERROR: the service does not start{}")),
              cfg.LogLevel, didYouMean(kLogLevels, cfg.LogLevel)));
    }
    // The variable declared in this condition lives on in the else branch, which is reached only
    // when parseLanguage succeeded and has set it.
    if (Language l; !parseLanguage(cfg.Language, &l)) {
      add(Severity::kError, src_.lineOf("language", src_.rootLine),
          fmt::format(fmt::runtime(
                          cliText("language \"{}\" is not ru or en: the service does not start{}")),
                      cfg.Language, didYouMean(kLanguages, cfg.Language)));
    } else if (l == Language::kEnglish && !translationsAvailable()) {
      add(Severity::kWarning, src_.lineOf("language", src_.rootLine),
          cliText("language: en: this build has no message catalogs; the texts stay Russian"));
    }
    for (std::size_t i = 0; i < cfg.ScanGroups.size(); ++i) {
      group(cfg.ScanGroups[i], fmt::format("scangroups.{}", i));
    }
    // checkAlerts always passes its notes on, so they are filtered here. Its files argument
    // follows absPath: an environment that cannot resolve directories does not have the secret
    // files opened either.
    checkAlerts(cfg, src_, env_.alertsAvailable, static_cast<bool>(env_.absPath),
                [this](Severity s, int line, std::string text) {
                  if (s != Severity::kNote || env_.notes) add(s, line, std::move(text));
                });
    // These append to the same list, so their findings are sorted and freed of repeats with the
    // rest.
    addHygieneFindings(cfg, src_, &found_);
    if (env_.preflight) addPreflightFindings(cfg, src_, env_, &found_);
  }

  // Moves the findings out, so it is to be called once, after config().
  std::vector<ConfigFinding> take() {
    std::stable_sort(
        found_.begin(), found_.end(),
        [](const ConfigFinding& a, const ConfigFinding& b) { return a.line < b.line; });
    // An aliased rule or group is decoded at every use: say it once.
    std::vector<ConfigFinding> out;
    for (ConfigFinding& f : found_) {
      // Whole findings are compared, so two different messages about one line both stay.
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  // A local source directory with the line that names it, so that a later finding can point back
  // to it.
  struct Dir {
    std::string path;  // absolute
    int line;
  };

  void add(Severity severity, int line, std::string text) {
    found_.push_back(ConfigFinding{severity, line, std::move(text)});
  }

  // Checks one group. The local source directories are gathered first because the rules and the
  // quarantine are compared with them.
  void group(const ScanGroup& g, const std::string& path) {
    const int groupLine = src_.lineOf(path, src_.rootLine);
    // Stays empty for a disabled group, or when paths cannot be resolved; the comparisons of
    // directories below are then skipped, while the settings themselves are still checked.
    std::vector<Dir> sources;
    // What is on disk matters only for groups that are scanned.
    if (g.Enabled && env_.absPath) {
      const int listLine = src_.lineOf(path + ".src_dirs", groupLine);
      for (std::size_t i = 0; i < g.SrcDirs.size(); ++i) {
        const int line = src_.lineOf(fmt::format("{}.src_dirs.{}", path, i), listLine);
        if (isRemoteSource(g.SrcDirs[i])) continue;  // see remoteSources()
        std::string abs;
        if (!env_.absPath(g.SrcDirs[i], &abs).ok()) continue;
        // Added before the test for existence: a directory that is yet to be created can still
        // clash with a destination.
        sources.push_back(Dir{abs, line});
        FileInfo info;
        // Only a missing directory is reported; other failures of the status call give no finding
        // here.
        if (!g.CreateSrc && fileStatus(abs, &info).isNotFound()) {
          add(Severity::kWarning, line,
              fmt::format(fmt::runtime(cliText(
                              "source directory {} does not exist and create_src is false: it is "
                              "skipped until it exists")),
                          abs));
        }
      }
    }
    // Rules of disabled groups are checked too, so mistakes show before the group is switched on.
    for (const auto& [key, r] : g.Rules) {
      rule(key, r, fmt::format("{}.rules.{}", path, key), groupLine, sources);
    }
    if (g.Enabled && env_.notes) removalOrder(g, path, groupLine);
    quarantine(g, path, groupLine, sources);
    remoteSources(g, path, groupLine);
  }

  // Remote source directories are checked for their syntax only: --check
  // never connects to a server.
  void remoteSources(const ScanGroup& g, const std::string& path, int groupLine) {
    const int listLine = src_.lineOf(path + ".src_dirs", groupLine);
    // Tells whether the group has a remote source at all, even one that does not parse; the second
    // half of the method depends on it.
    bool remote = false;
    for (std::size_t i = 0; i < g.SrcDirs.size(); ++i) {
      if (!isRemoteSource(g.SrcDirs[i])) continue;
      remote = true;
      RemoteSource parsed;
      // Directories are counted from 1 in the message, so index 0 is shown as 1.
      if (Error e = parseRemoteSource(g.SrcDirs[i], &parsed); !e.ok()) {
        // The URL itself may hold a password: it is not repeated.
        add(Severity::kError, src_.lineOf(fmt::format("{}.src_dirs.{}", path, i), listLine),
            fmt::format(fmt::runtime(cliText("remote source directory {}: {}")), i + 1, e.text()));
      }
    }
    const int afterLine = src_.lineOf(path + ".remote_after", groupLine);
    RemoteAfter after;
    if (!parseRemoteAfter(g.RemoteAfter, &after)) {
      add(Severity::kError, afterLine,
          fmt::format(
              fmt::runtime(cliText(
                  "remote_after \"{}\" is not keep, delete or move:/remote/dir: remote files "
                  "are kept")),
              g.RemoteAfter));
    }
    if (remote) {
      // What follows for a group with a remote source is notes only. The return also keeps it away
      // from the warning about settings without effect.
      if (!env_.notes) return;
      if (g.SourceSFTP.KnownHosts.empty()) {
        add(Severity::kNote, src_.lineOf(path + ".source_sftp", groupLine),
            cliText("source_sftp has no known_hosts: the server's key is checked against "
                    "~/.ssh/known_hosts"));
      }
      for (const auto& [key, r] : g.Rules) {
        if (r.Kind == RuleMode::kMove) {
          add(Severity::kNote, src_.lineOf(fmt::format("{}.rules.{}", path, key), groupLine),
              fmt::format(
                  fmt::runtime(cliText(
                      "rule {} (move) moves the fetched copy out of staging_dir; the remote "
                      "file is left to remote_after")),
                  key));
        }
      }
      return;
    }
    // Picks the first of the remote settings that is set, so a group gets at most one such
    // warning. With both remote_after and staging_dir set, remote_after is named.
    const char* stray = !g.RemoteAfter.empty() ? "remote_after"
                        : !g.SourceSFTP.IPServer.empty() || !g.SourceSFTP.KnownHosts.empty() ||
                                !g.SourceSFTP.KeyFile.empty() || !g.SourceSFTP.PasswordFile.empty()
                            ? "source_sftp"
                        : !g.StagingDir.empty() ? "staging_dir"
                                                : nullptr;
    if (stray != nullptr) {
      add(Severity::kWarning, src_.lineOf(fmt::format("{}.{}", path, stray), groupLine),
          fmt::format(fmt::runtime(cliText(
                          "{} is set but no src_dirs entry is an sftp:// URL: it has no effect")),
                      stray));
    }
  }

  // Checks that the two quarantine settings come together and that files set aside do not land
  // where they would be picked up again.
  void quarantine(const ScanGroup& g, const std::string& path, int groupLine,
                  const std::vector<Dir>& sources) {
    const int dirLine = src_.lineOf(path + ".quarantine_dir", groupLine);
    const int afterLine = src_.lineOf(path + ".quarantine_after", groupLine);
    // True when just one half is set. A directory with a count of 0 compares false with true and
    // is reported; both set, or both left out, compare equal and are not.
    if (g.QuarantineDir.empty() != (g.QuarantineAfter <= 0)) {
      // Points at the half that is written in the file.
      add(Severity::kWarning, g.QuarantineDir.empty() ? afterLine : dirLine,
          g.QuarantineDir.empty()
              ? std::string(
                    cliText("quarantine_after is set without quarantine_dir: no file is set aside"))
              : fmt::format(fmt::runtime(cliText(
                                "quarantine_dir is set but quarantine_after is {}: no file is set "
                                "aside")),
                            g.QuarantineAfter));
    }
    if (g.QuarantineDir.empty() || sources.empty()) return;
    std::string dir;
    if (!env_.absPath(g.QuarantineDir, &dir).ok()) return;
    for (const Dir& s : sources) {
      // Equality counts as inside, so naming the source directory itself is caught as well. With
      // nested source directories there may be one finding for each.
      if (within(dir, s.path)) {
        add(Severity::kError, dirLine,
            fmt::format(
                fmt::runtime(cliText(
                    "quarantine_dir {} is a source directory of this group or inside one (line "
                    "{}): a file set aside would be handled again")),
                dir, s.line));
      }
    }
  }

  // A move after other rules waits for them to deliver first, unless it
  // proceeds: say which, so neither surprises.
  void removalOrder(const ScanGroup& g, const std::string& path, int groupLine) {
    // The keys of all rules passed so far, whatever their mode, as text ready to be joined.
    std::vector<std::string> earlier;
    // Rules are taken in ascending key order, which is what makes one earlier than another. With
    // rules 1 and 2 before a move rule 3, the note says that rule 3 waits until rules 1, 2
    // delivered the file. A move that comes first has nobody to wait for and gets no note.
    for (ConfigInt key : g.getRuleKeys()) {
      const CopyRule& r = g.Rules.at(key);
      if (r.Kind == RuleMode::kMove && !earlier.empty()) {
        const bool one = earlier.size() == 1;
        const std::string rules = fmt::format("{}", fmt::join(earlier, ", "));
        const int line = src_.lineOf(fmt::format("{}.rules.{}", path, key), groupLine);
        // One text for one earlier rule and one for several: a language's
        // grammar is the translation's, not a choice of words made here.
        const char* text =
            r.AfterFailed == "proceed"
                ? (one ? cliText("rule {0} (move) follows rule {1} even when it failed "
                                 "(after_failed: proceed): a file it still owes misses its "
                                 "destination")
                       : cliText("rule {0} (move) follows rules {1} even when they failed "
                                 "(after_failed: proceed): a file they still owe misses their "
                                 "destinations"))
            : one ? cliText(
                        "rule {0} (move) waits until rule {1} delivered the file "
                        "(after_failed: wait)")
                  : cliText(
                        "rule {0} (move) waits until rules {1} delivered the file "
                        "(after_failed: wait)");
        add(Severity::kNote, line, fmt::format(fmt::runtime(text), key, rules));
      }
      // Added after the test, so a rule is never listed as its own predecessor.
      earlier.push_back(std::to_string(key));
    }
  }

  // Checks one rule: first its settings by themselves, then its destination against the group's
  // source directories. An early return separates the two, so a check of settings belongs above
  // it.
  void rule(ConfigInt key, const CopyRule& r, const std::string& path, int groupLine,
            const std::vector<Dir>& sources) {
    const int line = src_.lineOf(path, groupLine);
    // Finds the line of a field, or of the rule when the field is not written.
    auto at = [&](const char* field) { return src_.lineOf(path + "." + field, line); };
    // These two modes write into dst_dir, and so need it and ifexists.
    const bool transfer = r.Mode == "copy" || r.Mode == "move";

    // A missing mode has its own message, as there is no wrong word to quote and no line but the
    // rule's.
    if (r.Mode.empty()) {
      add(Severity::kError, line,
          fmt::format(fmt::runtime(
                          cliText("rule {}: mode is not set; it must be copy, move, SFTP or exec")),
                      key));
    } else if (!oneOf(kModes, r.Mode)) {
      add(Severity::kError, at("mode"),
          fmt::format(fmt::runtime(cliText("mode \"{}\" is not copy, move, SFTP or exec{}")),
                      r.Mode, didYouMean(kModes, r.Mode)));
    }
    if (r.Masks.empty()) {
      add(Severity::kWarning, at("masks"),
          fmt::format(fmt::runtime(cliText("rule {} has no masks: it selects no file")), key));
    }
    if (transfer) {
      // Left out, the setting has a usable meaning and only brings a warning; a word that is not
      // known is an error, although the file is kept in both cases.
      if (r.IfExists.empty()) {
        add(Severity::kWarning, line,
            fmt::format(fmt::runtime(cliText(
                            "rule {}: ifexists is not set; an existing destination file is kept, "
                            "as with skip")),
                        key));
      } else if (!oneOf(kIfExists, r.IfExists)) {
        add(Severity::kError, at("ifexists"),
            fmt::format(fmt::runtime(cliText(
                            "ifexists \"{}\" is not skip or replace: an existing destination file "
                            "is kept{}")),
                        r.IfExists, didYouMean(kIfExists, r.IfExists)));
      }
      if (r.DstDir.empty()) {
        add(Severity::kError, at("dst_dir"),
            fmt::format(fmt::runtime(cliText(
                            "rule {}: dst_dir is empty: a {} rule would deliver into the working "
                            "directory")),
                        key, r.Mode));
      }
    }
    if (!r.AfterFailed.empty() && !oneOf(kAfterFailed, r.AfterFailed)) {
      add(Severity::kError, at("after_failed"),
          fmt::format(
              fmt::runtime(cliText("after_failed \"{}\" is not wait or proceed: the rule waits{}")),
              r.AfterFailed, didYouMean(kAfterFailed, r.AfterFailed)));
    }
    if (r.Mode == "SFTP") {
      const std::string sftp = path + ".SFTP";
      if (r.SFTP.IPServer.empty()) {
        add(Severity::kError, src_.lineOf(sftp, line),
            fmt::format(
                fmt::runtime(cliText("rule {}: SFTP ip_server is empty: the rule has no server")),
                key));
      }
      const std::string& folder = r.SFTP.Folder;
      // The name is put directly after the folder: /in and a.csv give /ina.csv. An empty folder is
      // left alone.
      if (!folder.empty() && folder.back() != '/') {
        add(Severity::kWarning, src_.lineOf(sftp + ".folder", line),
            fmt::format(fmt::runtime(cliText(
                            "SFTP folder \"{}\" does not end in \"/\": files go to \"{}NAME\"")),
                        folder, folder));
      }
    }
    if (r.Mode == "exec" && r.Verify) {
      add(Severity::kWarning, at("verify"),
          fmt::format(
              fmt::runtime(cliText(
                  "rule {}: verify has no effect on an exec rule: a command delivers nothing "
                  "to read back")),
              key));
    }
    if (r.Mode == "exec" && r.Exec.empty()) {
      add(Severity::kError, at("exec"),
          fmt::format(fmt::runtime(cliText("rule {}: exec is empty: an exec rule needs a command")),
                      key));
    }
    // Looks for placeholders within text that a second shell parses, where quoting done for the
    // first shell no longer protects a file name. The two messages differ because the remedy does:
    // either the text must move into single quotes, or the placeholder must give way to a
    // variable.
    for (const NestedPlaceholder& n : nestedPlaceholders(r.Exec)) {
      if (n.expandedOutside) {
        // The dollar sign in front of the last braces is plain text, so the variable's name
        // appears as a shell reference.
        add(Severity::kWarning, at("exec"),
            fmt::format(fmt::runtime(cliText(
                            "rule {}: {} is expanded before {} parses the text again, where a file "
                            "name can run code; keep it inside single quotes: '...\"${}\"...'")),
                        key, n.placeholder, n.shell, n.variable));
      } else {
        add(Severity::kWarning, at("exec"),
            fmt::format(
                fmt::runtime(cliText(
                    "rule {}: {} stands in text that {} parses again, where a file name can "
                    "run code; write '...\"${}\"...' there instead")),
                key, n.placeholder, n.shell, n.variable));
      }
    }
    // An unknown word is reported as such in any mode; only a known one goes on to the question
    // whether the mode uses it. So hold on a copy rule is a warning, and a misspelt hold there is
    // an error.
    if (!r.ExecAfterCrash.empty() && !oneOf(kAfterCrash, r.ExecAfterCrash)) {
      add(Severity::kError, at("exec_after_crash"),
          fmt::format(fmt::runtime(cliText(
                          "exec_after_crash \"{}\" is not rerun or hold: an interrupted command is "
                          "run again{}")),
                      r.ExecAfterCrash, didYouMean(kAfterCrash, r.ExecAfterCrash)));
    } else if (!r.ExecAfterCrash.empty() && r.Mode != "exec") {
      add(Severity::kWarning, at("exec_after_crash"),
          fmt::format(
              fmt::runtime(cliText(
                  "rule {}: exec_after_crash applies to exec rules only; a {} rule ignores it")),
              key, r.Mode));
    }
    // Uploads leave nothing in dst_dir; an empty one is reported above.
    if (r.Mode == "SFTP" || (transfer && r.DstDir.empty()) || sources.empty()) return;
    // Resolved the same way as the sources, so that the two can be compared as text.
    std::string dst;
    if (!env_.absPath(r.DstDir, &dst).ok()) return;
    for (const Dir& s : sources) {
      // Equality is tested first because within() is true for it too. For a mode other than copy
      // or move it is only a warning.
      if (dst == s.path) {
        // A copy or move would put the file onto itself; replace would
        // remove the source first.
        add(transfer ? Severity::kError : Severity::kWarning, at("dst_dir"),
            fmt::format(
                fmt::runtime(cliText("dst_dir {} is a source directory of this group (line {})")),
                dst, s.line));
      } else if (within(dst, s.path)) {
        // A destination below a source can be intended, so this is a warning even for a copy or
        // move.
        add(Severity::kWarning, at("dst_dir"),
            fmt::format(
                fmt::runtime(cliText(
                    "dst_dir {} is inside the source directory {} of this group (line {})")),
                dst, s.path, s.line));
      }
    }
  }

  // Both references belong to the caller and must outlive the checker.
  const ConfigSource& src_;
  const CheckEnvironment& env_;
  std::vector<ConfigFinding> found_;
};

// "line N: rest" → N and rest; false when the text has no such start.
bool splitLine(std::string_view text, int* line, std::string_view* rest) {
  constexpr std::string_view kLine = "line ";
  if (text.substr(0, kLine.size()) != kLine) return false;
  const char* first = text.data() + kLine.size();
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, *line);
  if (ec != std::errc() || last - end < 2 || end[0] != ':' || end[1] != ' ') return false;
  *rest = std::string_view(end + 2, static_cast<std::size_t>(last - end - 2));
  return true;
}

}  // namespace

// Checks a configuration that was decoded together with its source map; the two must come from the
// same read, or the lines do not fit.
std::vector<ConfigFinding> checkConfig(const Config& cfg, const ConfigSource& source,
                                       const CheckEnvironment& env) {
  Checker checker(source, env);
  checker.config(cfg);
  return checker.take();
}

// Never fails as such: what goes wrong in reading or checking comes back as findings.
std::vector<ConfigFinding> checkConfigFile(const std::string& name, const CheckEnvironment& env) {
  Config cfg;
  ConfigSource source;
  if (Error err = readConfig(name, &cfg, &source); !err.ok()) {
    // Type errors in the words of their keys; the service's own error keeps
    // the decoder's form.
    std::vector<ConfigFinding> out;
    // The problems noted by key are preferred when the error is about types. Other errors, such as
    // broken syntax, have only their text, which is taken apart instead.
    if (err.text().starts_with("yaml: unmarshal errors:") && !source.typeProblems.empty()) {
      for (const TypeProblem& t : source.typeProblems) {
        out.push_back(ConfigFinding{Severity::kError, t.line, t.text});
      }
    } else {
      out = decodeErrorFindings(err);
    }
    // Unknown keys met before the failure are reported as well, so one run shows more of what is
    // to be corrected.
    for (const UnknownKey& u : source.unknownKeys) {
      out.push_back(ConfigFinding{Severity::kError, u.line, unknownKeyMessage(u.record, u.key)});
    }
    // Needed here because this path does not go through Checker::take(), which sorts otherwise.
    std::stable_sort(out.begin(), out.end(), [](const ConfigFinding& a, const ConfigFinding& b) {
      return a.line < b.line;
    });
    return out;
  }
  // Running out of memory becomes a finding, so the caller gets an answer rather than an
  // exception. Findings gathered until then are lost.
  try {
    return checkConfig(cfg, source, env);
  } catch (const std::bad_alloc&) {
    return {ConfigFinding{Severity::kError, 0,
                          cliText("out of memory while checking the configuration")}};
  }
}

std::vector<ConfigFinding> decodeErrorFindings(const Error& err) {
  constexpr std::string_view kUnmarshal = "yaml: unmarshal errors:";
  constexpr std::string_view kYaml = "yaml: ";
  std::vector<ConfigFinding> out;
  std::string_view text = err.text();
  int line = 0;
  std::string_view rest;
  // Tested before the shorter prefix, which this heading begins with too.
  if (text.substr(0, kUnmarshal.size()) == kUnmarshal) {
    // One entry per line after the heading, each "  line N: ...".
    std::size_t pos = text.find('\n');
    // pos stands on the line break before an entry, and next on the one after it. The last entry
    // has none after it, which makes pos npos and ends the loop.
    while (pos != std::string_view::npos) {
      const std::size_t next = text.find('\n', pos + 1);
      std::string_view entry = text.substr(
          pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      if (splitLine(entry, &line, &rest)) {
        out.push_back(ConfigFinding{Severity::kError, line, std::string(rest)});
      } else {
        // Writes 0 and not the variable, which may hold the number of an earlier entry.
        out.push_back(ConfigFinding{Severity::kError, 0, std::string(entry)});
      }
      pos = next;
    }
    return out;
  }
  if (text.substr(0, kYaml.size()) == kYaml && splitLine(text.substr(kYaml.size()), &line, &rest)) {
    out.push_back(ConfigFinding{Severity::kError, line, std::string(rest)});
  } else {
    out.push_back(ConfigFinding{Severity::kError, 0, std::string(text)});
  }
  return out;
}

// Gives "fm.yaml:12: error: text", or "fm.yaml: error: text" when the line is 0. Without severity
// the word before the text is left out.
std::string formatFinding(std::string_view file, const ConfigFinding& f, bool severity) {
  std::string out(file);
  if (f.line > 0) out += fmt::format(":{}", f.line);
  out += ": ";
  if (severity) {
    out += f.severity == Severity::kError  ? "error: "
           : f.severity == Severity::kNote ? "note: "
                                           : "warning: ";
  }
  out += f.text;
  return out;
}

// Sends the findings to the service's log. The severity is left out of the text because the call
// chosen already expresses it. Notes match neither branch and are dropped.
void reportConfigFindings(std::string_view file, const std::vector<ConfigFinding>& findings) {
  for (const ConfigFinding& f : findings) {
    if (f.severity == Severity::kError) {
      reportError(formatFinding(file, f, false));
    } else if (f.severity == Severity::kWarning) {
      log.warning(formatFinding(file, f, false));
    }
  }
}

}  // namespace dravel
