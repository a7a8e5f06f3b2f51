/*
 * Judges a decoded configuration from the position of the account the service runs as, and appends
 * what it finds to the caller's list. It first looks at settings the file leaves unset, which
 * needs only the source's line map and the decoded values. If paths can be resolved, it then makes
 * each name absolute and asks mayAccess for the rights the service would need there. A refusal
 * becomes an error or a warning at the line of the key concerned, and a name that cannot be made
 * absolute is passed over in silence.
 */
#include "config/config_preflight.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/path_rules.h"
#include "config/config_file.h"
#include "platform/cli_language.h"
#include "platform/file_system.h"
#include "platform/user_access.h"

namespace dravel {
namespace {

using Severity = ConfigFinding::Severity;

// Holds references and a pointer to its caller's objects, so it must not outlive them;
// addPreflightFindings uses it as a temporary within one statement.
class Preflight {
 public:
  Preflight(const ConfigSource& source, const CheckEnvironment& env,
            std::vector<ConfigFinding>* out)
      : src_(source), env_(env), out_(out) {}

  void run(const Config& cfg) {
    defaults(cfg);
    // The checks below all call absPath, so without it only the defaults are judged.
    if (!env_.absPath) return;
    if (cfg.EnableHTTP) statusTemplate();
    ledgerDirectory(cfg.StateFile);
    for (std::size_t i = 0; i < cfg.ScanGroups.size(); ++i) {
      const ScanGroup& g = cfg.ScanGroups[i];
      // Built in the form the line map uses for its keys: rule 10 of the first group gives
      // "scangroups.0.rules.10.SFTP".
      const std::string path = fmt::format("scangroups.{}", i);
      if (g.Enabled) sourceDirectories(g, path);
      for (const auto& [key, r] : g.Rules) {
        if (r.Kind == RuleMode::kSftp) keyFiles(r.SFTP, fmt::format("{}.rules.{}.SFTP", path, key));
      }
    }
  }

 private:
  void add(Severity severity, int line, std::string text) {
    out_->push_back(ConfigFinding{severity, line, std::move(text)});
  }

  int lineOf(const std::string& key) const { return src_.lineOf(key, src_.rootLine); }

  // Who the verdicts speak of.
  std::string who() const {
    // The translated text is known only at run time, so fmt::runtime is needed in place of a
    // format string checked at compile time.
    return env_.asUser ? fmt::format(fmt::runtime(cliText("user {}")), env_.asUser->name)
                       : std::string(cliText("this user"));
  }

  // The defaults an unattended service must not keep, where the file leaves
  // them unset (a value written is the operator's choice): each warning names
  // the line that ends it.
  void defaults(const Config& cfg) {
    // Asks whether the file has the key, not what its value is: a written `loglevel: DEBUG` gives
    // no warning.
    const auto unset = [&](const char* key) { return src_.lines.count(key) == 0; };
    if (unset("loglevel")) {
      add(Severity::kWarning, src_.rootLine,
          cliText("loglevel is not set, so it is DEBUG: several records for every file and pass, "
                  "megabytes a minute on a busy service; add `loglevel: INFO`"));
    }
    // Writing either key is enough to silence this, and so is a positive LogMaxBackups in the
    // decoded configuration.
    if (unset("log_max_backups") && unset("log_max_age") && cfg.LogMaxBackups <= 0) {
      add(Severity::kWarning, src_.rootLine,
          cliText(
              "log_max_backups and log_max_age are not set, so rotated logs are kept for ever; add "
              "`log_max_backups: 10`"));
    }
  }

  void statusTemplate() {
    std::string abs;
    if (!env_.absPath("stat.tmpl", &abs).ok()) return;
    if (Error e = mayAccess(abs, env_.asUser, kMayRead); !e.ok()) {
      add(Severity::kError, lineOf("enable_http"),
          fmt::format(fmt::runtime(cliText(
                          "enable_http is true but the status page's template cannot be read by {} "
                          "({}): the service does not start")),
                      who(), e.text()));
    }
  }

  // An SQLite ledger: the file and its journals are made beside it.
  void ledgerDirectory(const std::string& stateFile) {
    // A PostgreSQL address names no local file, so there is no directory to look at.
    if (stateFile.empty() || stateFile.starts_with("postgres://") ||
        stateFile.starts_with("postgresql://")) {
      return;
    }
    std::string abs;
    if (!env_.absPath(stateFile, &abs).ok()) return;
    const std::string dir = std::filesystem::path(abs).parent_path().string();
    const int line = lineOf("state_file");
    if (Error e = mayAccess(dir, env_.asUser, kMayWrite | kMayEnter); !e.ok()) {
      add(Severity::kError, line,
          fmt::format(fmt::runtime(cliText(
                          "state_file {}: {} cannot make files in its directory ({}): the service "
                          "does not start")),
                      abs, who(), e.text()));
      // Ends here so that one ledger gives at most one error.
      return;
    }
    FileInfo info;
    // A ledger that does not exist yet is fine, since its directory has just passed. One that
    // exists needs its own rights, which those of the directory do not give.
    if (fileStatus(abs, &info).ok()) {
      if (Error e = mayAccess(abs, env_.asUser, kMayRead | kMayWrite); !e.ok()) {
        add(Severity::kError, line,
            fmt::format(
                fmt::runtime(cliText(
                    "state_file {} cannot be written by {} ({}): the service does not start")),
                abs, who(), e.text()));
      }
    }
  }

  // A source directory must be listable, or creatable where create_src asks
  // for it: otherwise every pass reports it and skips it.
  void sourceDirectories(const ScanGroup& g, const std::string& path) {
    // The line falls back step by step: the entry "scangroups.0.src_dirs.1", then its list, then
    // the group, then the top-level mapping.
    const int listLine = src_.lineOf(path + ".src_dirs", src_.lineOf(path, src_.rootLine));
    for (std::size_t i = 0; i < g.SrcDirs.size(); ++i) {
      const int line = src_.lineOf(fmt::format("{}.src_dirs.{}", path, i), listLine);
      std::string abs;
      if (!env_.absPath(g.SrcDirs[i], &abs).ok()) continue;
      FileInfo info;
      if (fileStatus(abs, &info).ok()) {
        if (Error e = mayAccess(abs, env_.asUser, kMayRead | kMayEnter); !e.ok()) {
          add(Severity::kWarning, line,
              fmt::format(
                  fmt::runtime(cliText(
                      "source directory {} cannot be listed by {} ({}): every pass skips it")),
                  abs, who(), e.text()));
        }
        continue;
      }
      if (!g.CreateSrc) continue;  // said by the load's own check
      // The nearest directory that exists is where the first one is made.
      std::filesystem::path parent = std::filesystem::path(abs).parent_path();
      // Climbs until a status succeeds. With only /data present, /data/in/a/b is tried as
      // /data/in/a, /data/in and then /data. The root is its own parent, so the comparison ends
      // the loop there, and a relative path would end it by becoming empty.
      while (!parent.empty() && parent != parent.parent_path() &&
             !fileStatus(parent.string(), &info).ok()) {
        parent = parent.parent_path();
      }
      // The status is asked again because the loop can also end at the root or on an empty path
      // without a success. A plain file in the way is caught before mayAccess, which is asked here
      // only about rights.
      Error e = fileStatus(parent.string(), &info).ok() && !info.isDirectory
                    ? Error::msg(parent.string() + ": Not a directory")
                    : mayAccess(parent.string(), env_.asUser, kMayWrite | kMayEnter);
      if (!e.ok()) {
        add(Severity::kWarning, line,
            fmt::format(
                fmt::runtime(cliText(
                    "source directory {} cannot be created by {} ({}): every pass skips it")),
                abs, who(), e.text()));
      }
    }
  }

  void keyFiles(const SFTPupload& s, const std::string& path) {
    // The names are the keys as they stand in the rule's SFTP mapping, so that appending one to
    // the path finds its line.
    const std::pair<const char*, const std::string*> files[] = {
        {"key_file", &s.KeyFile},
        {"password_file", &s.PasswordFile},
        {"key_passphrase_file", &s.KeyPassphraseFile},
    };
    for (const auto& [key, name] : files) {
      if (name->empty()) continue;
      std::string abs;
      if (!env_.absPath(*name, &abs).ok()) continue;
      if (Error e = mayAccess(abs, env_.asUser, kMayRead); !e.ok()) {
        // If the key has no line of its own, the finding points at the SFTP mapping, and failing
        // that at the top-level mapping.
        add(Severity::kError, src_.lineOf(path + "." + key, lineOf(path)),
            fmt::format(
                fmt::runtime(cliText("{} {} cannot be read by {} ({}): the rule cannot log in")),
                key, abs, who(), e.text()));
      }
    }
  }

  const ConfigSource& src_;
  const CheckEnvironment& env_;
  std::vector<ConfigFinding>* out_;
};

}  // namespace

void addPreflightFindings(const Config& cfg, const ConfigSource& source,
                          const CheckEnvironment& env, std::vector<ConfigFinding>* out) {
  Preflight(source, env, out).run(cfg);
}

}  // namespace dravel
