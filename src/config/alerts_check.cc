/*
 * Checks the alerts block and the expect rules of the scan groups, and passes what it finds to a
 * callback as severity, line and text. checkAlerts first walks the block, if the file has one,
 * then the groups in order. Findings therefore come in the order of the checks, not of the lines;
 * a caller that wants them by line must sort them. The checks change nothing in the configuration
 * and go on after a mistake, so one run can report several.
 */
#include "config/alerts_check.h"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "config/expect_time.h"
#include "platform/cli_language.h"
#include "platform/descriptor.h"

namespace dravel {
namespace {

using Severity = ConfigFinding::Severity;

// substr cuts at the end of s, so a text shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Carries what the checks share for one run: where keys stand in the file, what the build can do,
// and where findings go. The path strings built here must match the ones the source map is asked
// for, such as alerts.receivers.0.
class AlertsChecker {
 public:
  AlertsChecker(const ConfigSource& src, bool available, bool files, const AddFinding& add)
      : src_(src), available_(available), files_(files), add_(add) {}

  void alerts(const AlertsConfig& a) {
    // The second argument of lineOf is the line to use when the key is not in the file; passing
    // the parent's line down makes a finding about a missing key point at the nearest enclosing
    // block.
    const int line = src_.lineOf("alerts", src_.rootLine);
    // Having no receivers is a valid choice and only noted. Receivers that this build cannot serve
    // are a warning, since the file asks for something that will not happen.
    if (a.Receivers.empty()) {
      add_(Severity::kNote, line,
           cliText("alerts has no receivers: alerts go to the log, /metrics and /healthz only"));
    } else if (!available_) {
      add_(Severity::kWarning, line,
           cliText("alerts: sending to receivers is not available in this build (built without "
                   "libcurl); alerts go to the log, /metrics and /healthz only"));
    }
    if (a.RepeatMinutes < 1) {
      add_(Severity::kWarning, src_.lineOf("alerts.repeat_minutes", line),
           fmt::format(fmt::runtime(cliText("repeat_minutes is {}: taken as 1")), a.RepeatMinutes));
    }
    // One set serves all receivers, so a name is compared with those of the receivers before it.
    std::set<std::string> names;
    for (std::size_t i = 0; i < a.Receivers.size(); ++i) {
      receiver(a.Receivers[i], fmt::format("alerts.receivers.{}", i), line, &names);
    }
    // Only rule_failed is checked for its thresholds, hence the true; the other kinds have just
    // their severity looked at.
    condition(a.RuleFailed, "alerts.rule_failed", line, true);
    condition(a.Quarantined, "alerts.quarantined", line, false);
    condition(a.BackedOff, "alerts.backed_off", line, false);
    condition(a.LedgerUnreachable, "alerts.ledger_unreachable", line, false);
  }

  // Checks one expectation; path is its place in the file, such as scangroups.0.expect.1, and
  // groupLine the last resort for a line.
  void expect(const ExpectRule& e, const std::string& path, int groupLine) {
    const int line = src_.lineOf(path, groupLine);
    auto at = [&](const char* field) { return src_.lineOf(path + "." + field, line); };
    // Both ends of the window are required: an empty text is no clock time either, so a missing
    // from or until is an error reported at the rule's line.
    for (auto [field, value] : {std::pair{"from", &e.From}, std::pair{"until", &e.Until}}) {
      if (!parseClockTime(*value)) {
        add_(Severity::kError, at(field),
             fmt::format(fmt::runtime(cliText("expect {} \"{}\" is not a time of day as HH:MM")),
                         field, *value));
      }
    }
    for (std::size_t i = 0; i < e.Days.size(); ++i) {
      if (!parseWeekday(e.Days[i])) {
        // The line is sought at the day itself, then at the days key, then at the rule.
        add_(Severity::kError, src_.lineOf(fmt::format("{}.days.{}", path, i), at("days")),
             fmt::format(fmt::runtime(cliText(
                             "expect day \"{}\" is not one of mon, tue, wed, thu, fri, sat, sun")),
                         e.Days[i]));
      }
    }
    if (e.Files < 1) {
      add_(Severity::kWarning, at("files"),
           fmt::format(fmt::runtime(cliText("expect files is {}: the expectation is always met")),
                       e.Files));
    }
    severity(e.Severity, at("severity"));
  }

 private:
  void receiver(const AlertReceiver& r, const std::string& path, int blockLine,
                std::set<std::string>* names) {
    const int line = src_.lineOf(path, blockLine);
    auto at = [&](const char* field) { return src_.lineOf(path + "." + field, line); };
    // insert reports false when the name is already there, so the second of two equal names gets
    // the finding. Receivers without a name are left out and may be several.
    if (!r.Name.empty() && !names->insert(r.Name).second) {
      add_(Severity::kError, at("name"),
           fmt::format(fmt::runtime(cliText("alert receiver name \"{}\" is given twice")), r.Name));
    }
    // The two are equal when both are set or both are empty. In either case the kind of receiver
    // is unknown, so the return skips the checks that depend on it, and the files with them.
    if (r.Webhook.empty() == r.Smtp.empty()) {
      add_(Severity::kError, line,
           cliText("an alert receiver needs exactly one of webhook and smtp"));
      return;
    }
    if (!r.Webhook.empty()) {
      if (startsWith(r.Webhook, "http://")) {
        add_(Severity::kWarning, at("webhook"),
             cliText("webhook is http://: alerts (and the token) travel unencrypted"));
      } else if (!startsWith(r.Webhook, "https://")) {
        add_(Severity::kError, at("webhook"),
             cliText("webhook must be an http:// or https:// URL"));
      }
    } else {
      if (!startsWith(r.Smtp, "smtp://") && !startsWith(r.Smtp, "smtps://")) {
        add_(Severity::kError, at("smtp"),
             cliText("smtp must be an smtp:// (STARTTLS) or smtps:// URL of the mail server"));
      }
      if (r.From.empty())
        add_(Severity::kError, at("from"), cliText("an email receiver needs from"));
      if (r.To.empty()) add_(Severity::kError, at("to"), cliText("an email receiver needs to"));
      // True when just one of the two is set; the finding points at the key that is present, as
      // the other has no line.
      if (r.Login.empty() != r.PasswordFile.empty()) {
        add_(Severity::kWarning, r.Login.empty() ? at("password_file") : at("login"),
             r.Login.empty()
                 ? cliText("password_file is set without login: no login is made")
                 : cliText("login is set without password_file: the password is empty"));
      }
    }
    // The files are checked for a webhook and a mailbox alike; those not set are skipped inside.
    readable(r.TokenFile, at("token_file"), "token_file");
    readable(r.PasswordFile, at("password_file"), "password_file");
    readable(r.CaFile, at("ca_file"), "ca_file");
  }

  // Tries the file by really reading it, which also catches missing permissions. The content is
  // dropped and only the error is reported, so no secret gets into a finding.
  void readable(const std::string& file, int line, const char* key) {
    if (!files_ || file.empty()) return;
    std::string content;
    if (Error err = readFile(file, 64 * 1024, &content, "open " + file); !err.ok()) {
      add_(Severity::kError, line,
           fmt::format(fmt::runtime(cliText("{} cannot be read: {}")), key, err));
    }
  }

  void condition(const AlertCondition& c, const std::string& path, int blockLine, bool failures) {
    const int line = src_.lineOf(path, blockLine);
    severity(c.Severity, src_.lineOf(path + ".severity", line));
    // With the defaults, 3 failures and 0 minutes, this stays quiet; it needs after_failures set
    // to 0 or less while after_minutes is not above 0 either.
    if (failures && c.AfterFailures < 1 && c.AfterMinutes < 1) {
      add_(Severity::kWarning, line,
           cliText(
               "rule_failed has neither after_failures nor after_minutes above 0: a rule counts as "
               "failing at its first failure"));
    }
  }

  void severity(const std::string& s, int line) {
    // Empty is accepted because it stands for the default of the kind. The comparison is exact, so
    // Critical is refused.
    if (!s.empty() && s != "warning" && s != "critical") {
      add_(Severity::kError, line,
           fmt::format(fmt::runtime(cliText("severity \"{}\" is not warning or critical")), s));
    }
  }

  // References to the caller's objects: a checker must not outlive the call that made it.
  const ConfigSource& src_;
  const bool available_;
  const bool files_;
  const AddFinding& add_;
};

}  // namespace

void checkAlerts(const Config& cfg, const ConfigSource& src, bool available, bool files,
                 const AddFinding& add) {
  AlertsChecker checker(src, available, files, add);
  // Without an alerts block its defaults are not checked, but the expect rules below still are.
  if (cfg.Alerts.Present) checker.alerts(cfg.Alerts);
  for (std::size_t g = 0; g < cfg.ScanGroups.size(); ++g) {
    const std::string path = fmt::format("scangroups.{}", g);
    const int groupLine = src.lineOf(path, src.rootLine);
    const auto& expects = cfg.ScanGroups[g].Expect;
    for (std::size_t i = 0; i < expects.size(); ++i) {
      checker.expect(expects[i], fmt::format("{}.expect.{}", path, i), groupLine);
    }
    // Given once per group, however many expect rules it has.
    if (!expects.empty() && !cfg.Alerts.Present) {
      add(Severity::kWarning, src.lineOf(path + ".expect", groupLine),
          "expect is set but there is no alerts block: nothing watches it");
    }
  }
}

}  // namespace dravel
