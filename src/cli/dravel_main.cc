/*
 * Turns the parsed command line into an action and an exit status. Help, usage errors and the
 * version are answered first, before any directory is entered. The remaining actions run in the
 * working directory, which a subcommand may take from the installed service, and then go to their
 * own function. Results written to standard output pass through finish, so lost output becomes a
 * failure.
 */
#include "cli/dravel_main.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "base/version.h"
#include "cli/build_info.h"
#include "cli/check_command.h"
#include "cli/command_line.h"
#include "cli/service_command.h"
#include "cli/service_location.h"
#include "platform/cli_language.h"

namespace dravel {
namespace {

// Output that could not be written (a full disk, a closed pipe) is a failure.
int finish(int status) {
  // Buffered output may fail only when flushed, while ferror remembers an earlier failed write, so
  // both are asked. A status of 0 becomes 1; a failure keeps its own status.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fputs(cliText("dravel: cannot write to standard output\n"), stderr);
    return status == 0 ? 1 : status;
  }
  return status;
}

}  // namespace

int dravelMain(int argc, const char* const* argv) {
  // Must precede parsing, which already builds the translated help and error texts.
  useTerminalLanguage();
  CommandLine cl = parseCommandLine(argc, argv);
  if (cl.action == CommandLine::Action::kRun) useWrittenLanguage();
  switch (cl.action) {
    case CommandLine::Action::kHelp:
      std::fputs(cl.text.c_str(), stdout);
      return finish(0);
    case CommandLine::Action::kUsageError:
      std::fputs(cl.text.c_str(), stderr);
      return 2;
    case CommandLine::Action::kVersion:
      // The project's own identity first; the fixed one the start-up record
      // shows, for those who match logs against it, after.
      fmt::print("dravel {} (commit {}, built {})\nstart-up record: Версия: {}. Собрано {}\n",
                 projectVersion(), gitCommit(), buildDate(), version, buildtime);
      return finish(0);
    default:
      break;
  }

  // An administrator's `dravel explain PATH` from anywhere finds the
  // installed service.
  if (cl.action == CommandLine::Action::kSubcommand && cl.workDir.empty() && !cl.configGiven) {
    const std::string note =
        followInstalledService(&cl.workDir, &cl.subArgs.configFile, &cl.subArgs.path);
    std::fputs(note.c_str(), stderr);
  }

  // From here on relative names, the configuration's included, resolve against this directory.
  if (!cl.workDir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(cl.workDir, ec);
    if (ec) {
      fmt::print(stderr,
                 fmt::runtime(cliText("dravel: cannot enter the working directory {}: {}\n")),
                 cl.workDir, ec.message());
      return 1;
    }
  }

  switch (cl.action) {
    case CommandLine::Action::kCheck:
      return finish(runCheck(cl.configFile, cl.asUser, stdout));
    case CommandLine::Action::kSubcommand:
      if (cl.subcommand->run == nullptr) {
        fmt::print(stderr, fmt::runtime(cliText("dravel {}: not available yet: needs {}\n")),
                   cl.subcommand->name, cl.subcommand->needs);
        return 1;
      }
      return finish(cl.subcommand->run(cl.subArgs));
    case CommandLine::Action::kService:
      return finish(runServiceCommand(cl));
    case CommandLine::Action::kReload:
      return finish(runReloadCommand(cl));
    // Only kRun is left here, because help, usage errors and the version returned above.
    default: {
      listenForReloads(cl.configFile);
      RunOptions options;
      options.configFile = cl.configFile;
      options.version = projectVersion();
      options.commit = gitCommit();
      return runDravel(options);
    }
  }
}

}  // namespace dravel
