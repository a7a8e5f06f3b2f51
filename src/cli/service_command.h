// The Windows service's commands: `dravel service install|uninstall|start|
// stop|run` and `dravel reload`, and the reload requests a running service
// listens for. On Linux systemd and SIGHUP do this: the commands are not
// offered there, and the listener does nothing.
#pragma once

#include <string>

#include "cli/command_line.h"

namespace dravel {

// Runs in the working directory (--workdir already entered); returns the exit
// status. `service run` returns only when the process was not started by the
// Service Control Manager.
int runServiceCommand(const CommandLine& cl);
int runReloadCommand(const CommandLine& cl);

// Before the service starts from a console: `dravel reload` with the same
// configuration file reaches it.
void listenForReloads(const std::string& configFile);

}  // namespace dravel
