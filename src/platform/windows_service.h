// The Windows service: registering it with the Service Control Manager,
// starting and stopping it there, and, inside the process the manager
// started, the dispatcher, the status it is shown and the Application
// event log. Windows only (windows_service_windows.cc); the rest of the
// program reaches it through service_notify.h, process_exit.h and the
// command line's service command.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dravel {

// The service's name with the manager, its event-log source and the
// virtual account it runs under by default ("NT SERVICE\dravel").
inline constexpr std::string_view kServiceName = "dravel";
inline constexpr std::string_view kVirtualAccount = "NT SERVICE\\dravel";

struct ServiceSetup {
  std::string program;     // dravel.exe, absolute
  std::string workDir;     // entered by the service, absolute
  std::string configFile;  // relative to workDir, or absolute
  std::string account;     // empty: kVirtualAccount; "LocalSystem" as sc names it
  std::string password;    // empty for virtual, managed and built-in accounts
};

// Registers the service (automatic start, restarted 5 s after a failure,
// twice, then left stopped) and its event-log source.
Error installService(const ServiceSetup& setup);
// Stops the service if it runs, then removes it and its event-log source.
Error uninstallService();
// Asks the manager to start or stop it and waits, up to `waitSeconds`, for
// it to be running or stopped.
Error startService(int waitSeconds);
Error stopService(int waitSeconds);

// In the process the manager started: hands the main thread to the
// manager's dispatcher and runs `body` as the service; `body` ends the
// process (exitNow) when the service stops. An error when the process was
// not started by the manager.
Error runAsService(int (*body)(void*), void* arg);

// True inside a process runAsService is serving.
bool runningAsService();

// Status changes the service's own code reports through service_notify.h
// and exitNow; nothing outside a service.
void reportServiceRunning();
void reportServiceStopping();
void reportServiceStopped(int status);

enum class EventKind { kError, kWarning };
// One record in the Application event log under the source kServiceName;
// line ends are kept.
void writeEventLog(EventKind kind, std::string_view text);

}  // namespace dravel
