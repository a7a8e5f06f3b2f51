/*
 * Answers which keys a configuration record accepts and words the finding for one it does not.
 * Static tables hold the keys, and knownKeys picks the table that both the exact lookup and the
 * nearest-key search work on. unknownKeyMessage ties these together: it tries a similar key of the
 * same record first, then the same key in another record, and otherwise reports the key alone.
 * Nothing here changes after start-up, so calls do not depend on each other.
 */
#include "config/known_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "platform/cli_language.h"

namespace dravel {
namespace {

// Every key each record reads. New keys go here the day they are decoded.
constexpr std::string_view kConfigKeys[] = {
    "scangroups",      "enable_http",  "listen",          "max_scan_threads", "max_copy_threads",
    "rescaninterval",  "loglevel",     "excludemasks",    "log_filename",     "log_max_size",
    "log_max_backups", "log_max_age",  "metrics_listen",  "state_file",       "retry_max_interval",
    "instance_name",   "claim_lease",  "full_pass_every", "prune_after",      "ledger_commit_ms",
    "language",        "history_days", "history_max_mb",  "alerts",           "log_to_stderr",
    "max_dir_workers",
};
constexpr std::string_view kScanGroupKeys[] = {
    "src_dirs",       "enabled",          "rules",  "create_src", "excludemasks", "min_age",
    "quarantine_dir", "quarantine_after", "expect", "name",       "source_sftp",  "remote_after",
    "staging_dir",
};
// Lookup is exact in letter case, so SFTP has to stay in capitals here.
constexpr std::string_view kCopyRuleKeys[] = {
    "masks", "dst_dir",      "ifexists", "mode",         "excludemasks",     "SFTP",
    "exec",  "exec_timeout", "verify",   "after_failed", "exec_after_crash",
};
constexpr std::string_view kSFTPuploadKeys[] = {
    "ip_server", "login",          "password",
    "port",      "folder",         "known_hosts",
    "key_file",  "key_passphrase", "key_passphrase_file",
    "agent",     "password_file",  "max_connections",
};

constexpr std::string_view kAlertsKeys[] = {
    "receivers", "repeat_minutes", "rule_failed", "quarantined", "backed_off", "ledger_unreachable",
};
constexpr std::string_view kAlertReceiverKeys[] = {
    "name", "webhook", "token_file", "smtp", "from", "to", "login", "password_file", "ca_file",
};
constexpr std::string_view kAlertConditionKeys[] = {"severity", "after_failures", "after_minutes"};
constexpr std::string_view kExpectKeys[] = {"files", "masks", "from", "until", "days", "severity"};

// The order decides which place unknownKeyMessage names when several records share a key: login,
// misplaced in a rule, is said to belong in an SFTP block because that record comes before the
// alert receiver. A record left out of this list is never suggested.
constexpr std::array<ConfigRecord, 8> kAllRecords = {
    ConfigRecord::kConfig,         ConfigRecord::kScanGroup, ConfigRecord::kCopyRule,
    ConfigRecord::kSFTPupload,     ConfigRecord::kAlerts,    ConfigRecord::kAlertReceiver,
    ConfigRecord::kAlertCondition, ConfigRecord::kExpect};

// Changes A to Z only and ignores the locale, so bytes of non-ASCII characters compare as they
// are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Optimal string alignment distance over ASCII-lowered bytes: insertions,
// deletions, substitutions and swaps of two neighbours each cost one.
std::size_t editDistance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i bytes of a and the first j of b. Row and column 0
  // stand for an empty prefix, which costs one edit per byte.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap continues from the prefixes before both letters: "mdoe" against "mode" reaches
      // d[3][3] as d[1][1] + 1 = 1, where two substitutions would cost 2. The guards on i and j
      // keep the indexes from going below zero.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::string_view recordPlace(ConfigRecord record) {
  switch (record) {
    case ConfigRecord::kConfig:
      return "at the top level";
    case ConfigRecord::kScanGroup:
      return "in a scan group";
    case ConfigRecord::kCopyRule:
      return "in a rule";
    case ConfigRecord::kSFTPupload:
      return "in an SFTP block";
    case ConfigRecord::kAlerts:
      return "in the alerts block";
    case ConfigRecord::kAlertReceiver:
      return "in an alert receiver";
    case ConfigRecord::kAlertCondition:
      return "in an alert condition";
    case ConfigRecord::kExpect:
      return "in an expect rule";
  }
  // Reached only by a value outside the enum. With no default label in the switch, compilers can
  // warn when a new record lacks a case.
  return "";
}

// The span views a static table, so it stays valid for the whole run and callers may keep it.
std::span<const std::string_view> knownKeys(ConfigRecord record) {
  switch (record) {
    case ConfigRecord::kConfig:
      return kConfigKeys;
    case ConfigRecord::kScanGroup:
      return kScanGroupKeys;
    case ConfigRecord::kCopyRule:
      return kCopyRuleKeys;
    case ConfigRecord::kSFTPupload:
      return kSFTPuploadKeys;
    case ConfigRecord::kAlerts:
      return kAlertsKeys;
    case ConfigRecord::kAlertReceiver:
      return kAlertReceiverKeys;
    case ConfigRecord::kAlertCondition:
      return kAlertConditionKeys;
    case ConfigRecord::kExpect:
      return kExpectKeys;
  }
  return {};
}

bool isKnownKey(ConfigRecord record, std::string_view key) {
  const auto keys = knownKeys(record);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string closestWord(std::span<const std::string_view> candidates, std::string_view word) {
  // About one edit in three characters still reads as the same word; fewer
  // would miss "loglvl", more would suggest unrelated keys.
  const std::size_t limit = std::max<std::size_t>(word.size(), 3) / 3;
  std::string_view best;
  // Starting one above the limit makes the strict comparison below accept distances up to the
  // limit itself: 6 letters allow 2 edits, and words of up to 5 letters, even an empty one, allow
  // 1.
  std::size_t bestDistance = limit + 1;
  for (std::string_view c : candidates) {
    const std::size_t d = editDistance(word, c);
    // On a tie the earlier candidate stays, so table order decides between equally near keys.
    if (d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return std::string(best);
}

std::string closestKey(ConfigRecord record, std::string_view key) {
  return closestWord(knownKeys(record), key);
}

// Expects a key that isKnownKey has already refused. A known key would have distance 0 and be
// suggested as its own correction.
std::string unknownKeyMessage(ConfigRecord record, std::string_view key) {
  if (std::string near = closestKey(record, key); !near.empty()) {
    return fmt::format(fmt::runtime(cliText("{}: unknown key; did you mean {}?")), key, near);
  }
  // A key put one level too high or too low is known elsewhere.
  for (ConfigRecord other : kAllRecords) {
    // Only an exact match counts here; a key that is both misplaced and misspelt falls through to
    // the plain message.
    if (other != record && isKnownKey(other, key)) {
      return fmt::format(fmt::runtime(cliText("{}: unknown key {}; it belongs {}")), key,
                         recordPlace(record), recordPlace(other));
    }
  }
  return fmt::format(fmt::runtime(cliText("{}: unknown key")), key);
}

}  // namespace dravel
