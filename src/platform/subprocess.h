// Running a shell command as a child process and collecting its outcome.
//
// Thread safety: runShellCommand may be called from several threads at once;
// it keeps no shared state, and no descriptor of the service (including those
// of concurrent calls) leaks into a child.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravel {

struct CommandResult {
  // Set when the child could not be started (no pipe, no fork, no "sh");
  // the other fields are then meaningless.
  Error startError;
  // True when the child ended by exit(); exitStatus holds its status.
  bool exited = false;
  int exitStatus = 0;
  // Nonzero when the child was ended by a signal.
  int termSignal = 0;
  // The last kOutputTailLimit bytes of stdout and stderr, interleaved as
  // written.
  std::string outputTail;

  // Started, and exited with status 0.
  bool ok() const { return startError.ok() && exited && exitStatus == 0; }
  // "exit N", "signal N (NAME)", or the start error's text.
  std::string describe() const;
};

// How much of a command's output is kept: the tail, in bytes.
inline constexpr std::size_t kOutputTailLimit = 64 * 1024;

// Runs `sh -c command` ("sh" found on PATH) in the service's working directory
// and environment, stdin from /dev/null, and waits for it to end.
CommandResult runShellCommand(const std::string& command);

// The same with the shell program named explicitly; a name without '/' is
// looked up on PATH. For tests of start failures.
CommandResult runShellCommand(const std::string& shell, const std::string& command);

// The last n lines of text (a trailing line feed does not start an empty
// line), for error messages about a failed command.
std::string lastLines(std::string_view text, std::size_t n);

}  // namespace dravel
