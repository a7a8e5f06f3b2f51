// The records of the `alerts:` block and of a scan group's `expect:` list.
// Secrets (tokens, passwords) are never held here, only the files that keep
// them, so a configuration can be shown whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dravel {

using AlertInt = std::ptrdiff_t;  // the configuration's native integer

// Where alert messages go: a webhook (`webhook` set) or a mailbox (`smtp`).
struct AlertReceiver {
  std::string Name;             // name: shown in the metrics and the log
  std::string Webhook;          // webhook: http(s) URL the JSON document is POSTed to
  std::string TokenFile;        // token_file: its content goes as a bearer token
  std::string Smtp;             // smtp: smtp://host:port (STARTTLS) or smtps://host:port
  std::string From;             // from
  std::vector<std::string> To;  // to
  std::string Login;            // login; empty: no authentication
  std::string PasswordFile;     // password_file: the login's password
  std::string CaFile;           // ca_file: certificates trusted instead of the system's
};

// One kind of condition: how grave it is and, for failing rules, when a
// rule counts as failing.
struct AlertCondition {
  std::string Severity;        // severity: warning or critical; empty: the kind's default
  AlertInt AfterFailures = 3;  // after_failures: tries failed in a row
  AlertInt AfterMinutes = 0;   // after_minutes: or failing this long (0: not by time)
};

struct AlertsConfig {
  bool Present = false;                  // the file has an alerts block: conditions are watched
  std::vector<AlertReceiver> Receivers;  // receivers
  AlertInt RepeatMinutes = 60;           // repeat_minutes: at most one message per condition
  AlertCondition RuleFailed;             // rule_failed
  AlertCondition Quarantined;            // quarantined
  AlertCondition BackedOff;              // backed_off: a destination or SFTP server
  AlertCondition LedgerUnreachable;      // ledger_unreachable (critical by default)
};

// A group's expectation: at least `Files` files matching `Masks` arrive
// between `From` and `Until` (local time, "HH:MM") on `Days`.
struct ExpectRule {
  AlertInt Files = 1;              // files
  std::vector<std::string> Masks;  // masks; empty: every file
  std::string From;                // from
  std::string Until;               // until; at or before From: the next day
  std::vector<std::string> Days;   // days: mon ... sun; empty: every day
  std::string Severity;            // severity; empty: warning
};

}  // namespace dravel
