// Which alert conditions hold now, judged from a snapshot of the service's
// state and the configuration. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "metrics/alert_feed.h"

namespace dravel {

// A destination directory or SFTP server that failed and waits for its
// next try.
struct BackedOffTarget {
  std::string what;  // "directory /srv/out", "SFTP server host:22"
  std::int32_t failures = 0;
  WallTime nextRetry{};
};

struct AlertSnapshot {
  std::vector<RuleStreak> failingRules;
  std::vector<std::string> quarantined;  // set-aside files still lying in quarantine
  std::vector<BackedOffTarget> backedOff;
  std::string ledgerProblem;  // empty while the ledger takes its writes
  // Files counted for expect rule `index` of `group` that arrived at or
  // after the moment given.
  std::function<std::size_t(std::int32_t group, std::size_t index, WallTime since)> arrivedSince;
  // Windows that opened before this moment are not judged: what arrived
  // before it was not watched.
  WallTime watchingSince{};
};

struct Condition {
  std::string id;  // stable while the condition holds: "rule:0:10", "ledger"
  bool critical = false;
  std::string summary;  // one line
  std::string detail;   // more lines, may be empty
  friend bool operator==(const Condition&, const Condition&) = default;
};

// Every condition that holds at `now`, ordered by id.
std::vector<Condition> judgeConditions(const Config& cfg, const AlertSnapshot& s, WallTime now);

// "2027-01-03 06:00:00" in local time.
std::string localTimeText(WallTime t);

}  // namespace dravel
