// Tells the service manager (systemd) how the service is doing: ready,
// stopping, a one-line status, and that it is still alive (the watchdog).
// Every call does nothing when the service was not started with a
// notification socket (NOTIFY_SOCKET), so a service started by hand or by a
// test is unaffected. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace dravel {

// Start-up is complete: the configuration is loaded, logging set up and the
// scans running.
void notifyReady();

// The orderly stop has begun.
void notifyStopping();

// A one-line status shown by `systemctl status`. Line ends become spaces.
void notifyStatus(std::string_view line);

// The service is alive; the manager restarts it when this stops coming.
void notifyWatchdog();

// How often notifyWatchdog must be called: half of the manager's timeout
// (WATCHDOG_USEC, when WATCHDOG_PID is this process or unset). Nothing when
// no watchdog is asked for.
std::optional<std::chrono::microseconds> watchdogInterval();

}  // namespace dravel
