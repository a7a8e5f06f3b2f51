// Starting a child program from a service with many threads, for the
// command runner and its watchdog.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace dravel {

struct SpawnRequest {
  // A name without '/' is looked up on PATH.
  std::string program;
  std::vector<std::string> argv;
  // Added to the service's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Becomes the child's stdin; -1 for /dev/null. Above 2 when set.
  int stdinFd = -1;
  // Becomes the child's stdout and stderr; -1 for /dev/null. Above 2 when set.
  int outputFd = -1;
  // The child gets SIGTERM when the calling thread ends, as when the service
  // dies. The caller's thread must live as long as the child should.
  bool parentDeathSignal = false;
};

// Starts the program in a process group of its own, with default signal
// dispositions and an empty signal mask, and no descriptor of the service
// but the three standard ones. Returns its pid, which is also its group's id.
// The program's own start failure (not found, not executable) is an error
// here, the child then already reaped.
Error spawnChild(const SpawnRequest& request, pid_t* pid);

}  // namespace dravel
