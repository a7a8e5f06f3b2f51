#include <windows.h>

#include <thread>

#include "platform/reload_event.h"
#include "platform/signals.h"
#include "platform/win32.h"

namespace dravel {
namespace {

// A service may create Global objects; a console run by a user without that
// right falls back to its session's Local namespace, where that user's
// `dravel reload` finds it too.
HANDLE createEvent(const std::string& name) {
  for (const char* ns : {"Global\\", "Local\\"}) {
    if (HANDLE h = ::CreateEventW(nullptr, FALSE, FALSE, win32::wide(ns + name).c_str())) return h;
  }
  return nullptr;
}

}  // namespace

Error listenForReloadRequests(const std::string& absoluteConfigFile) {
  const std::string name = reloadEventName(absoluteConfigFile);
  HANDLE event = createEvent(name);
  if (event == nullptr) return win32::fromLastError("CreateEvent " + name);
  // Lives as long as the process; an auto-reset event gives one reload per
  // request.
  std::thread([event] {
    while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
      raiseSignalEvent(SignalEvent::kReload);
    }
  }).detach();
  return {};
}

Error requestReload(const std::string& absoluteConfigFile) {
  const std::string name = reloadEventName(absoluteConfigFile);
  for (const char* ns : {"Global\\", "Local\\"}) {
    HANDLE h = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, win32::wide(ns + name).c_str());
    if (h == nullptr) continue;
    const BOOL set = ::SetEvent(h);
    const Error err = set ? Error() : win32::fromLastError("SetEvent " + name);
    ::CloseHandle(h);
    return err;
  }
  return Error::msg("no running dravel uses " + absoluteConfigFile);
}

}  // namespace dravel
