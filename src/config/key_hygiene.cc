/*
 * Appends findings to the caller's list: first keys given twice, then scan groups sharing a name,
 * then path values that hold a control character. Two inputs are read side by side: the decoded
 * Config supplies the values, and the ConfigSource supplies the line numbers, looked up by dotted
 * key paths rebuilt here from group indexes and rule keys. Findings already in the list are kept.
 */
#include "config/key_hygiene.h"

#include <fmt/format.h>

#include <map>
#include <string>

#include "config/type_words.h"
#include "platform/cli_language.h"

namespace dravel {
namespace {

using Severity = ConfigFinding::Severity;

// The first control character of `s` in words, or empty when it has none.
std::string controlCharacter(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass, so UTF-8 names are not reported. The position counts bytes from 1:
    // for "C:" followed by a tab, i is 2 and the text says character 3.
    if (c >= 0x20 && c != 0x7f) continue;
    const char* name = c == '\t'   ? cliText("a tab")
                       : c == '\n' ? cliText("a line break")
                       : c == '\r' ? cliText("a carriage return")
                                   : nullptr;
    return name != nullptr
               ? fmt::format(fmt::runtime(cliText("{} at character {}")), name, i + 1)
               : fmt::format(
                     fmt::runtime(cliText("the control character 0x{:02x} at character {}")), c,
                     i + 1);
  }
  return "";
}

class Hygiene {
 public:
  Hygiene(const ConfigSource& source, std::vector<ConfigFinding>* out) : src_(source), out_(out) {}

  void run(const Config& cfg) {
    for (const DuplicateKey& d : src_.duplicateKeys) {
      out_->push_back(ConfigFinding{
          Severity::kWarning, d.line,
          fmt::format(
              fmt::runtime(cliText(
                  "{} is given twice (first on line {}): this one counts, the first is ignored")),
              d.path, d.firstLine)});
    }
    groupNames(cfg);
    path(cfg.LogFilename, "log_filename");
    path(cfg.StateFile, "state_file");
    for (std::size_t i = 0; i < cfg.ScanGroups.size(); ++i) {
      const ScanGroup& g = cfg.ScanGroups[i];
      // Strings built on this prefix serve twice in path(): as the key for the line lookup and,
      // through keyPathWords, in the message. A changed spelling affects both.
      const std::string at = fmt::format("scangroups.{}", i);
      for (std::size_t j = 0; j < g.SrcDirs.size(); ++j) {
        path(g.SrcDirs[j], fmt::format("{}.src_dirs.{}", at, j));
      }
      path(g.QuarantineDir, at + ".quarantine_dir");
      for (const auto& [key, r] : g.Rules) {
        const std::string rule = fmt::format("{}.rules.{}", at, key);
        path(r.DstDir, rule + ".dst_dir");
        path(r.SFTP.Folder, rule + ".SFTP.folder");
        path(r.SFTP.KeyFile, rule + ".SFTP.key_file");
        path(r.SFTP.PasswordFile, rule + ".SFTP.password_file");
        path(r.SFTP.KeyPassphraseFile, rule + ".SFTP.key_passphrase_file");
        path(r.SFTP.KnownHosts, rule + ".SFTP.known_hosts");
      }
    }
  }

 private:
  // Two groups of one name would count into the same series on /metrics.
  void groupNames(const Config& cfg) {
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < cfg.ScanGroups.size(); ++i) {
      const std::string& name = cfg.ScanGroups[i].Name;
      // Unnamed groups are skipped, or two of them would be reported as sharing the empty name.
      if (name.empty()) continue;
      // emplace leaves an existing entry alone, so it->second stays the first holder's index: if
      // groups 0, 2 and 5 share a name, 2 and 5 are both reported against 0.
      auto [it, added] = seen.emplace(name, i);
      if (added) continue;
      out_->push_back(ConfigFinding{
          Severity::kError, src_.lineOf(fmt::format("scangroups.{}.name", i), src_.rootLine),
          fmt::format(fmt::runtime(cliText(
                          "scangroups[{}].name \"{}\" is also scangroups[{}]'s: their counters on "
                          "/metrics would add up")),
                      i, name, it->second)});
    }
  }

  // Adds at most one finding per value, since controlCharacter stops at its first hit; an empty
  // path adds none.
  void path(const std::string& value, const std::string& key) {
    const std::string found = controlCharacter(value);
    if (found.empty()) return;
    out_->push_back(ConfigFinding{
        Severity::kError, src_.lineOf(key, src_.rootLine),
        fmt::format(
            fmt::runtime(cliText(
                "{} holds {}: in double quotes a backslash starts an escape (\"\\t\" is a tab); "
                "write the path in single quotes, as in 'C:\\temp\\new'")),
            keyPathWords(key), found)});
  }

  // Both are borrowed and must outlive the object; addHygieneFindings uses it only as a temporary
  // within one call.
  const ConfigSource& src_;
  std::vector<ConfigFinding>* out_;
};

}  // namespace

void addHygieneFindings(const Config& cfg, const ConfigSource& source,
                        std::vector<ConfigFinding>* out) {
  Hygiene(source, out).run(cfg);
}

}  // namespace dravel
