// The program's start-up, signal wait and shutdown.
#pragma once

namespace dravel {

// Runs the service until a stop signal; returns the process exit status.
int runDravel();

}  // namespace dravel
