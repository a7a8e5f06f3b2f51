// Asking a running service for a reload from another process, where the
// system has no hang-up signal (Windows): a named event both sides derive
// from the configuration file's absolute path, so `dravel reload` reaches
// the service that runs with that file. On Linux, SIGHUP does the same and
// these do nothing (listen) or refuse (request).
#pragma once

#include <string>

#include "base/error.h"

namespace dravel {

// The event's name for a configuration file's absolute path.
std::string reloadEventName(const std::string& absoluteConfigFile);

// Creates the event and a thread that raises SignalEvent::kReload each time
// it is set.
Error listenForReloadRequests(const std::string& absoluteConfigFile);

// Sets the event: an error when no service listens for this file.
Error requestReload(const std::string& absoluteConfigFile);

}  // namespace dravel
