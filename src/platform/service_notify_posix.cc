#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/service_notify.h"

namespace dravel {
namespace {

// sd_notify reads NOTIFY_SOCKET at every call and is a no-op without it. Its
// result only says whether the message went out; a service manager that is
// gone changes nothing for the service, so it is not reported.
void send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

}  // namespace

void notifyReady() { send("READY=1"); }

void notifyStopping() { send("STOPPING=1"); }

void notifyStatus(std::string_view line) {
  std::string state = "STATUS=";
  state += line;
  // The protocol is one assignment per line.
  std::replace(state.begin(), state.end(), '\n', ' ');
  send(state);
}

void notifyWatchdog() { send("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> watchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(std::max<std::uint64_t>(usec / 2, 1));
}

}  // namespace dravel
