/*
 * Checks a configuration file as the service would see it and prints the result for a person to
 * read. The service's own environment is extended with notes, preflight and, if asked, another
 * user's identity; the findings are then printed in the order they come while errors and warnings
 * are counted for the summary and exit status.
 */
#include "cli/check_command.h"

#include <fmt/format.h>

#include "app/app.h"
#include "config/config_check.h"
#include "platform/cli_language.h"

namespace dravel {

int runCheck(const std::string& configFile, const std::string& asUser, std::FILE* out) {
  CheckEnvironment env = serviceCheckEnvironment();
  env.notes = true;
  env.preflight = true;
  if (!asUser.empty()) {
    UserIdentity who;
    if (Error e = lookUpUser(asUser, &who); !e.ok()) {
      fmt::print(out, "{}: error: --as-user: {}\n", configFile, e);
      // An identity that cannot be looked up ends the run before the file is checked, so the
      // summary's counts are fixed at one error and no warnings.
      fmt::print(out, fmt::runtime(cliText("{0}: {1} error{2}, {3} warning{4}\n")), configFile, 1,
                 "", 0, "s");
      return 1;
    }
    env.asUser = std::move(who);
  }
  const std::vector<ConfigFinding> findings = checkConfigFile(configFile, env);
  std::size_t errors = 0;
  std::size_t warnings = 0;
  for (const ConfigFinding& f : findings) {
    // A finding of neither severity is still printed but enters no count.
    if (f.severity == ConfigFinding::Severity::kError) ++errors;
    if (f.severity == ConfigFinding::Severity::kWarning) ++warnings;
    fmt::print(out, "{}\n", formatFinding(configFile, f, true));
  }
  // The count is the last line in every language; a language without the
  // English plural -s leaves {2} and {4} out.
  fmt::print(out, fmt::runtime(cliText("{0}: {1} error{2}, {3} warning{4}\n")), configFile, errors,
             errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
  return errors > 0 ? 1 : 0;
}

}  // namespace dravel
