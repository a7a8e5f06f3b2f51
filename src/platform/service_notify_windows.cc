#include "platform/service_notify.h"

// Windows has no systemd: a Windows service's control handler would stand
// here. Until then every notification does nothing, as on Linux without a
// notification socket.
namespace dravel {

void notifyReady() {}

void notifyStopping() {}

void notifyStatus(std::string_view line) { static_cast<void>(line); }

void notifyWatchdog() {}

std::optional<std::chrono::microseconds> watchdogInterval() { return std::nullopt; }

}  // namespace dravel
