// The program's entry: reads the command line and does what it asks.
#pragma once

namespace dravel {

// Returns the process exit status: 0 done, 1 failed (or --check found
// errors), 2 bad command line.
int dravelMain(int argc, const char* const* argv);

}  // namespace dravel
