// Running a shell command as a child process and collecting its outcome.
//
// Thread safety: runShellCommand may be called from several threads at once,
// and no descriptor of the service (including those of concurrent calls)
// leaks into a child. The only shared state is the set of running commands,
// kept so that the service's stop can end them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // True when the time limit ended the command (its group got SIGTERM, and
  // SIGKILL if it outlived the grace time); `limit` is that limit.
  bool timedOut = false;
  std::chrono::milliseconds limit{0};
  // The last kOutputTailLimit bytes of stdout and stderr, interleaved as
  // written.
  std::string outputTail;

  // Started, and exited with status 0.
  bool ok() const { return startError.ok() && exited && exitStatus == 0; }
  // "exit N", "signal N (NAME)", "timeout after N s" ("N ms" for a limit of
  // no whole seconds), or the start error's text.
  std::string describe() const;
};

// How much of a command's output is kept: the tail, in bytes.
inline constexpr std::size_t kOutputTailLimit = 64 * 1024;

struct CommandLimits {
  // How long the command may run; zero or less: no limit. Configured in
  // whole seconds; finer for tests, which need not wait a second.
  std::chrono::milliseconds timeout{0};
  // After SIGTERM, how long its process group has before SIGKILL.
  std::chrono::milliseconds killGrace{5000};
  // Told the command's process group once it runs, before the wait: what
  // a restart after a crash needs to end it.
  std::function<void(std::int64_t group)> started;
};

// Variables a command gets beside the service's environment, replacing any
// of the same name.
using CommandEnvironment = std::vector<std::pair<std::string, std::string>>;

// Runs `sh -c command` ("sh" found on PATH) in the service's working directory
// and environment (with `env` put in), stdin from /dev/null, in a process
// group of its own, and waits for it to end. At the time limit the whole
// group gets SIGTERM, then SIGKILL after the grace time; the call returns
// once the shell has ended and the group is gone (or has been sent SIGKILL).
//
// The command does not outlive the service: on Linux the shell gets SIGTERM
// when the service dies, and a watchdog ends the shell's group as the stop
// would; on Windows the command's job object ends with the service.
CommandResult runShellCommand(const std::string& command, const CommandLimits& limits = {},
                              const CommandEnvironment& env = {});

// The same with the shell program named explicitly; a name without '/' is
// looked up on PATH. For tests of start failures.
CommandResult runShellCommand(const std::string& shell, const std::string& command,
                              const CommandLimits& limits = {}, const CommandEnvironment& env = {});

// For the service's stop: from now on no command starts (runShellCommand
// returns a start error); the process group of every running command gets
// SIGTERM, and SIGKILL if it has not ended within `grace`. Returns once every
// group has ended, or shortly after the SIGKILL.
void terminateRunningCommands(std::chrono::milliseconds grace);

// The shell runShellCommand() runs: POSIX sh, or cmd.exe on Windows.
enum class ShellGrammar { kPosixSh, kCmd };
ShellGrammar shellGrammar();

// `value` quoted for the shell runShellCommand() runs, so that it reaches
// the command as one word, taken literally, whatever characters it holds.
// POSIX sh: in single quotes. Windows cmd.exe: quoted for the program's
// argument parsing, then every character cmd.exe treats specially
// (including the quotes and %) escaped with ^, so that no part of the value
// can end the command, start another, redirect or expand a variable.
std::string shellWord(std::string_view value);

// shellWord() for cmd.exe, on every system: for building and testing
// Windows command lines anywhere.
std::string cmdWord(std::string_view value);

// The last n lines of text (a trailing line feed does not start an empty
// line), for error messages about a failed command.
std::string lastLines(std::string_view text, std::size_t n);

}  // namespace dravel
