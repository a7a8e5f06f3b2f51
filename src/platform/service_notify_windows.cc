#include "platform/service_notify.h"
#include "platform/windows_service.h"

// Windows has no systemd: started by the Service Control Manager, the
// service reports its start and stop there; run from a console, nothing is
// told, as on Linux without a notification socket.
namespace dravel {

void notifyReady() { reportServiceRunning(); }

void notifyStopping() { reportServiceStopping(); }

void notifyStatus(std::string_view line) { static_cast<void>(line); }

void notifyWatchdog() {}

std::optional<std::chrono::microseconds> watchdogInterval() { return std::nullopt; }

}  // namespace dravel
