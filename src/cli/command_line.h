// The command line: what to do, and with which file and directory. Parsing
// never ends the process and never touches a file.
#pragma once

#include <string>

#include "cli/subcommands.h"

namespace dravel {

struct CommandLine {
  enum class Action {
    kRun,         // run the service (no arguments: as always)
    kCheck,       // --check
    kVersion,     // --version
    kHelp,        // --help: `text` is the help
    kSubcommand,  // `subcommand` with `subArgs`
    kService,     // Windows: `service ACTION` (serviceAction, account, password)
    kReload,      // Windows: `reload`, the running service's configuration
    kUsageError,  // `text` is the problem and the usage, for standard error
  };

  Action action = Action::kRun;
  std::string configFile = "fm.yaml";  // --config, relative to the working directory
  bool configGiven = false;            // --config was on the command line
  std::string workDir;                 // --workdir; empty: stay where started
  std::string asUser;                  // --as-user (with --check); empty: the process's own
  const Subcommand* subcommand = nullptr;
  SubcommandArgs subArgs;
  std::string text;
  std::string serviceAction;  // install, uninstall, start, stop or run
  std::string account;        // --account for service install
  std::string password;       // --password for service install
};

// `argv[0]` is the program name, as main() gets it.
CommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace dravel
