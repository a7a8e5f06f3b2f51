#include <cstdio>

#include "cli/service_command.h"

// The command line offers these commands on Windows only.
namespace dravel {

int runServiceCommand(const CommandLine&) {
  std::fputs("dravel service: a Windows service; on Linux the systemd unit runs dravel\n", stderr);
  return 1;
}

int runReloadCommand(const CommandLine&) {
  std::fputs("dravel reload: send the service SIGHUP\n", stderr);
  return 1;
}

void listenForReloads(const std::string&) {}

}  // namespace dravel
