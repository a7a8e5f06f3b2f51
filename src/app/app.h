// The program's start-up, signal wait and shutdown.
#pragma once

#include <string>

#include "config/config_check.h"

namespace dravel {

struct RunOptions {
  // The configuration file, relative to the working directory; reloads watch it.
  std::string configFile = "fm.yaml";
  // The build's identity, shown on /metrics (the caller knows it).
  std::string version = "unknown";
  std::string commit = "unknown";
};

// How the service resolves configured directories, for the findings: time
// patterns expanded now, made absolute against the working directory.
CheckEnvironment serviceCheckEnvironment();

// Runs the service until a stop signal; returns the process exit status.
int runDravel(const RunOptions& options = {});

}  // namespace dravel
