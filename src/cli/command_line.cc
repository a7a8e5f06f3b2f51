// CLI11 stays in this file; its exceptions end here.
#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "alerts/alert_service.h"
#include "platform/cli_language.h"

namespace dravel {
namespace {

// The texts here are compile-time constants, fixed before a language is known. The functions below
// pass them through cliText while they build the parser, so the language must be chosen before
// parseCommandLine runs.
constexpr const char* kDescription = cliMessage(
    "dravel distributes files unattended: it scans the source directories of the scan groups "
    "in its configuration and hands every file to the group's rules (copy, move, SFTP, exec).");

constexpr const char* kSubcommandFooter = cliMessage(
    "The options of dravel it takes:\n"
    "  --workdir DIR               the service's working directory (default: the current one;\n"
    "                              without fm.yaml there, the installed service's, as\n"
    "                              /etc/default/dravel names it)\n"
    "  --config FILE               its configuration (default fm.yaml)\n"
    "Exit status 0: done; 1: the ledger or the configuration could not be read; 2: bad "
    "command line.");

#ifdef _WIN32
// Windows has no signals: a console's Ctrl-C, the service manager's stop and
// `dravel reload` take their place.
constexpr const char* kFooter = cliMessage(
    "Without arguments the service runs in the current directory with fm.yaml. "
    "Ctrl-C or Ctrl-Break stops it (exit status 0), `dravel reload` (same --workdir and "
    "--config) reloads the configuration; as a Windows service, the Service Control Manager "
    "stops it and its parameter change reloads it. "
    "Exit status 1: start-up failed, or --check found errors; 2: bad command line.");
// A constant in place of another #ifdef lets parseCommandLine use a plain if, so the code for
// service and reload is compiled on other platforms too and cannot break there unnoticed.
constexpr bool kWindows = true;
#else
constexpr const char* kFooter = cliMessage(
    "Without arguments the service runs in the current directory with fm.yaml. "
    "SIGINT or SIGTERM stops it (exit status 0), SIGHUP reloads the configuration. "
    "Exit status 1: start-up failed, or --check found errors; 2: bad command line.");
constexpr bool kWindows = false;
#endif

// Starts with a space because it is appended straight to kFooter.
constexpr const char* kNoAlertSending = cliMessage(
    " Alerts are judged, logged and counted, but sending them to receivers is not available "
    "in this build (built without libcurl).");

// What CLI11 left over, in the words of other tools: "unknown option --x"
// for an option, "unexpected argument x" for anything else.
std::string unexpected(int argc, const char* const* argv, const CLI::App& app) {
  // true makes CLI11 gather the leftovers of the subcommands as well as those of the top level.
  std::vector<std::string> extras = app.remaining(true);
  // Should CLI11 hold no leftovers, the last argument is named instead, so the message is not
  // empty; argc > 1 keeps the program name from being blamed.
  if (extras.empty() && argc > 1) extras.emplace_back(argv[argc - 1]);
  std::string out;
  for (const std::string& e : extras) {
    if (!out.empty()) out += "; ";
    // The size test makes a lone dash an argument: --x gives "unknown option --x", but - gives
    // "unexpected argument -".
    out += (e.size() > 1 && e[0] == '-' ? cliText("unknown option ")
                                        : cliText("unexpected argument ")) +
           e;
  }
  return out;
}

// A subcommand's help: its usage as typed at the top level, its own options,
// and the options of dravel that it takes.
std::string subcommandHelp(const CLI::App& sub) {
  // CLI11 words the usage as if the subcommand were a program of its own: "Usage: history ..."
  // becomes "Usage: dravel [OPTIONS] history ...". The search text uses the same translated label
  // that labelHelp set; if it is not found, the help stays as CLI11 made it.
  std::string text = sub.help();
  const std::string usage = std::string(cliText("Usage")) + ": ";
  const std::string from = usage + sub.get_name() + " ";
  if (const std::size_t at = text.find(from); at != std::string::npos) {
    text.replace(at, from.size(),
                 usage + "dravel [" + cliText("OPTIONS") + "] " + sub.get_name() + " ");
  }
  return text;
}

// The words CLI11 puts into a help text itself, in the command line's
// language; its error messages stay as it words them.
void labelHelp(CLI::App* app) {
  for (const char* label :
       {cliMessage("Usage"), cliMessage("OPTIONS"), cliMessage("SUBCOMMAND"),
        cliMessage("SUBCOMMANDS"), cliMessage("REQUIRED"), cliMessage("Positionals")}) {
    // The English word is both CLI11's key for the label and the text that cliText looks up, so it
    // has to match CLI11's spelling exactly.
    app->get_formatter()->label(label, cliText(label));
  }
  // Defaults reach only options added later, so labelHelp has to run before an app gets its
  // options.
  app->option_defaults()->group(cliText("Options"));
  // A subcommand's help flag is made before its labels are set.
  if (CLI::Option* help = app->get_help_ptr(); help != nullptr) help->group(cliText("Options"));
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  CLI::App app(cliText(kDescription), "dravel");
  labelHelp(&app);
  app.footer(std::string(cliText(kFooter)) + (alertsCanSend() ? "" : cliText(kNoAlertSending)));
  app.set_help_flag("-h,--help", cliText("Print this help and exit"));
  // A subcommand takes this setting over when it is created, so it must be set before the first
  // add_subcommand.
  app.fallthrough();  // --config and --workdir may follow a subcommand
  // Zero is allowed because running the service takes no subcommand. With at most one, the
  // subcommands can share cl.subArgs without overwriting each other's values.
  app.require_subcommand(0, 1);

  bool check = false;
  bool version = false;
  app.add_flag("--check", check,
               cliText("Check the configuration, print every finding with its line and exit: 0 "
                       "when there is no error, 1 otherwise. Starts nothing and writes no file"));
  app.add_flag("-V,--version", version, cliText("Print the version and the build, and exit"));
  app.add_option("--config", cl.configFile,
                 cliText("Configuration file, watched for changes (default fm.yaml; relative to "
                         "the working directory)"))
      ->type_name("FILE");
  app.add_option("--as-user", cl.asUser,
                 cliText("With --check: judge the directories and files the service reaches as "
                         "this user would (the service's user, asked by root before a start)"))
      ->type_name("USER");
  app.add_option("--workdir", cl.workDir,
                 cliText("Working directory, entered before anything else: the configuration, "
                         "stat.json and stat.tmpl are found there"))
      ->type_name("DIR");

  // Ties CLI11's subcommand to its table entry. The rule number is parsed into a plain integer
  // here and copied to cl.subArgs only when --rule was given, so the initial 0 is not mistaken for
  // a choice.
  struct Parsed {
    const Subcommand* command;
    CLI::App* app;
    std::int64_t rule = 0;
  };
  std::vector<Parsed> subs;
  // CLI11 keeps a reference to the rule field passed below. Without this reserve, a growing vector
  // would move its elements and leave the earlier references dangling.
  subs.reserve(subcommands().size());
  for (const Subcommand& command : subcommands()) {
    // The summary goes on as a bare pointer without its length, so the table's texts must end in a
    // NUL; the same holds for pathHelp.
    CLI::App* sub = app.add_subcommand(std::string(command.name), cliText(command.summary.data()));
    labelHelp(sub);
    sub->group(cliText("Subcommands"));
    subs.push_back(Parsed{&command, sub});
    // A command that takes no file has no pathHelp.
    if (!command.pathHelp.empty()) {
      sub->add_option("PATH", cl.subArgs.path, cliText(command.pathHelp.data()))->required();
    }
    if (command.takesRule) {
      sub->add_option("--rule", subs.back().rule, cliText("Only this rule (its number in rules)"))
          ->type_name("N");
    }
    if (command.takesSinceAndJson) {
      sub->add_option("--since", cl.subArgs.since,
                      cliText("Only events from this time on: 2027-01-03, 2027-01-03T09:30, or "
                              "back from now: 30m, 2h, 3d, 1w"))
          ->type_name("T");
      sub->add_flag("--json", cl.subArgs.json, cliText("Print the events as JSON"));
    }
    // Not built yet: recognised, but not offered.
    if (command.run == nullptr) sub->group("");
    // The service's footer is not this command's.
    sub->footer(cliText(kSubcommandFooter));
  }

  // Both stay null except on Windows, and the loop after parsing skips null entries.
  CLI::App* service = nullptr;
  CLI::App* reload = nullptr;
  if (kWindows) {
    service = app.add_subcommand("service", "register, remove, start or stop the Windows service");
    service
        ->add_option("ACTION", cl.serviceAction,
                     "install (with --workdir, --config and --account), uninstall, start, stop; "
                     "run is how the Service Control Manager starts it")
        ->required()
        ->check(CLI::IsMember({"install", "uninstall", "start", "stop", "run"}));
    service
        ->add_option("--account", cl.account,
                     "The account the service logs on as (default NT SERVICE\\dravel, a virtual "
                     "account; LocalSystem, a domain account or a managed one ending in $)")
        ->type_name("NAME");
    service->add_option("--password", cl.password, "The password of --account, where it has one")
        ->type_name("TEXT");
    reload = app.add_subcommand(
        "reload", "make the dravel running with this --workdir and --config reload it");
  }

  // Taken before parsing: afterwards help() describes the subcommand given.
  const std::string usage = app.help();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError in CLI11, so its handler has to come first; otherwise
    // --help would end as a usage error.
    cl.action = CommandLine::Action::kHelp;
    const auto parsed = app.get_subcommands();
    cl.text = parsed.empty() ? app.help() : subcommandHelp(*parsed.front());
    return cl;
  } catch (const CLI::ParseError& e) {
    // A subcommand's mistake is answered with that subcommand's usage.
    const auto parsed = app.get_subcommands();
    const std::string shown = parsed.empty() ? usage : subcommandHelp(*parsed.front());
    // Leftovers get the wording of unexpected(), as in "dravel: unknown option --x". Other errors
    // keep CLI11's text, with the subcommand's name in front when one was parsed.
    const std::string what = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr
                                 ? unexpected(argc, argv, app)
                             : parsed.empty() ? std::string(e.what())
                                              : parsed.front()->get_name() + ": " + e.what();
    cl.action = CommandLine::Action::kUsageError;
    cl.text = "dravel: " + what + "\n\n" + shown;
    return cl;
  }

  // Refuses combinations that CLI11 was not told about. These checks run after a successful parse
  // and show the top-level usage, even when a subcommand was given.
  auto usageError = [&](const std::string& what) {
    cl.action = CommandLine::Action::kUsageError;
    cl.text = "dravel: " + what + "\n\n" + usage;
    return cl;
  };
  // Tested before the checks below, so --version answers even beside an empty --config or a
  // subcommand.
  if (version) {
    cl.action = CommandLine::Action::kVersion;
    return cl;
  }
  // Tells a typed "--config fm.yaml" from the default of the same name; dravelMain looks for the
  // installed service only when the option is absent.
  cl.configGiven = app.count("--config") > 0;
  if (cl.configFile.empty()) return usageError(cliText("--config: the file name is empty"));
  // An empty user name means the process's own user, so one typed as empty is refused rather than
  // quietly taken for that.
  if (app.count("--as-user") > 0 && (!check || cl.asUser.empty())) {
    return usageError(cliText("--as-user takes a user name and goes with --check"));
  }
  // The count is needed because an empty workDir is also the default, meaning to stay in the
  // current directory.
  if (app.count("--workdir") > 0 && cl.workDir.empty()) {
    return usageError(cliText("--workdir: the directory name is empty"));
  }
  for (CLI::App* windowsCommand : {service, reload}) {
    if (windowsCommand == nullptr || !windowsCommand->parsed()) continue;
    if (check) return usageError("--check takes no subcommand");
    cl.action =
        windowsCommand == service ? CommandLine::Action::kService : CommandLine::Action::kReload;
    return cl;
  }
  for (const Parsed& p : subs) {
    if (!p.app->parsed()) continue;
    if (check) return usageError(cliText("--check takes no subcommand"));
    cl.action = CommandLine::Action::kSubcommand;
    cl.subcommand = p.command;
    // Left unset when --rule is absent, which stands for every rule: runRedeliver then asks for
    // all of them.
    if (p.command->takesRule && p.app->count("--rule") > 0) cl.subArgs.rule = p.rule;
    // The command's run function receives only subArgs, so the configuration name has to travel in
    // it.
    cl.subArgs.configFile = cl.configFile;
    return cl;
  }
  // Without --check the action keeps its initial kRun, the service itself.
  if (check) cl.action = CommandLine::Action::kCheck;
  return cl;
}

}  // namespace dravel
