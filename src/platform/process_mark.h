// What identifies a command's process group across the service's own life:
// a restart after a crash finds the group of a command that was running and
// ends it before the command runs again, and never signals a group that only
// has the same number.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace dravel {

struct ProcessMark {
  std::int64_t group = 0;      // the process group's id; 0: none taken
  std::int64_t startedAt = 0;  // when its leader started, in the system's own units
  // The boot the group lives in: a mark of another boot (or host, as a
  // fleet's shared ledger holds) names no process here.
  std::string boot;
  bool empty() const { return group == 0; }
  friend bool operator==(const ProcessMark&, const ProcessMark&) = default;
};

// The mark of the process group `group` whose leader runs now; empty where
// the system keeps commands from outliving the service by itself (Windows'
// job objects) or the leader cannot be looked at.
ProcessMark markOfGroup(std::int64_t group);

// Whether a process of the marked group still runs: one in that group,
// started no earlier than the leader, in this boot.
bool groupRuns(const ProcessMark& mark);

// Ends the marked group as the stop would: SIGTERM, SIGKILL after `grace`.
// Returns once none of it runs, or shortly after the SIGKILL.
void endGroup(const ProcessMark& mark, std::chrono::milliseconds grace);

}  // namespace dravel
