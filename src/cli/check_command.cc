/*
 * Runs the configuration check with the service's own view of directories, prints each finding and
 * turns the error count into the exit status.
 */
#include "cli/check_command.h"

#include <fmt/format.h>

#include "app/app.h"
#include "config/config_check.h"

namespace dravel {

int runCheck(const std::string& configFile, std::FILE* out) {
  const std::vector<ConfigFinding> findings =
      checkConfigFile(configFile, serviceCheckEnvironment());
  std::size_t errors = 0;
  for (const ConfigFinding& f : findings) {
    if (f.severity == ConfigFinding::Severity::kError) ++errors;
    fmt::print(out, "{}\n", formatFinding(configFile, f, true));
  }
  // Whatever is not an error counts as a warning, so a new severity would be added to this number.
  const std::size_t warnings = findings.size() - errors;
  fmt::print(out, "{}: {} error{}, {} warning{}\n", configFile, errors, errors == 1 ? "" : "s",
             warnings, warnings == 1 ? "" : "s");
  return errors > 0 ? 1 : 0;
}

}  // namespace dravel
