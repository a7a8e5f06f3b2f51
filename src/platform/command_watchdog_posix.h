// Ends the process groups of running commands when the service dies without
// its orderly stop (SIGKILL, an OOM kill, a crash).
//
// Each command's shell gets SIGTERM from the kernel when the service's
// thread that started it ends (the parent-death signal), but what the shell
// started in its group does not. The watchdog is a small shell script,
// started with the first command, that is told each group as it starts and
// ends over a socket only the service holds. When the socket reaches its end
// (the service is gone, however it ended), the script sends SIGTERM to every
// group still listed and SIGKILL after kWatchdogGrace to those that remain,
// as the orderly stop does. Being a program of its own, it keeps no copy of
// the service's memory or descriptors (the ledger's, the listener's).
#pragma once

#include <sys/types.h>

#include <chrono>

namespace dravel {

inline constexpr std::chrono::seconds kWatchdogGrace{5};

// Tells the watchdog (started on first use) that `group` runs, or has ended.
// A failure to start or reach it leaves the commands with the parent-death
// signal only; the next call tries a new watchdog.
void watchGroup(pid_t group);
void unwatchGroup(pid_t group);

}  // namespace dravel
