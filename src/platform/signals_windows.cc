#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/signals.h"

namespace dravel {
namespace {

// Console control events arrive on a thread the system starts for each;
// they queue here for waitForSignal().
struct Pending {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<SignalEvent> events;  // guarded by mu
};

Pending& pending() {
  // Never destroyed: a handler thread may still run while the process exits.
  static auto* const p = new Pending;
  return *p;
}

void push(SignalEvent event) {
  Pending& p = pending();
  {
    std::lock_guard lock(p.mu);
    p.events.push_back(event);
  }
  p.arrived.notify_all();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  push(SignalEvent::kStop);
  // Ctrl-C and Ctrl-Break are handled once queued. For a closed console, a
  // log-off or a shutdown the process ends as soon as this returns, so the
  // handler holds on while the orderly stop runs; the stop's exit ends it
  // (the system allows some seconds, then ends the process anyway).
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(INFINITE);
  }
  return TRUE;
}

// Registered before main: a Ctrl-C that comes while the service starts waits
// here and stops it in order once it is up, rather than ending it halfway
// (the default treatment, which a console program cannot be started without).
const bool kHandlerRegistered = ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;

}  // namespace

// Windows has no broken-pipe signal: such writes fail with an error already.
void ignoreBrokenPipe() {}

// Windows has no hang-up signal; the configuration file's changes still
// reload it.
void subscribeReloadSignal() {}

// The handler is in place from the start (kHandlerRegistered); events that
// came before now are waiting for waitForSignal().
void subscribeStopSignals() {
  if (!kHandlerRegistered) ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void raiseSignalEvent(SignalEvent event) { push(event); }

SignalEvent waitForSignal() {
  Pending& p = pending();
  std::unique_lock lock(p.mu);
  p.arrived.wait(lock, [&] { return !p.events.empty(); });
  const SignalEvent e = p.events.front();
  p.events.pop_front();
  return e;
}

}  // namespace dravel
