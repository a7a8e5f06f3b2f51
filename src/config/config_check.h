// Findings about a configuration file that decodes but would not do what its
// author most likely meant: misspelt keys, unknown modes, empty destinations,
// missing source directories and the like. A finding never stops the service;
// `dravel --check` fails on errors and prints warnings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/config_source.h"
#include "platform/user_access.h"

namespace dravel {

struct ConfigFinding {
  // A note says what the service will do where it may surprise (`--check`
  // prints it; it is neither a warning nor logged at the start).
  enum class Severity { kWarning, kError, kNote };

  Severity severity = Severity::kWarning;
  int line = 0;      // in the file, from 1; 0 for the file as a whole
  std::string text;  // "rescaninteval: unknown key; did you mean rescaninterval?"

  friend bool operator==(const ConfigFinding&, const ConfigFinding&) = default;
};

// How the checks resolve directories. Without `absPath` the checks that look
// at the file system (missing source directory, destination inside a source
// directory) are left out.
struct CheckEnvironment {
  // `dir` with its time patterns expanded at the current moment, made absolute
  // against the working directory: the path the scan and the worker will use.
  std::function<Error(std::string_view dir, std::string* out)> absPath;
  // Adds the notes (`dravel --check`): a service starting says none.
  bool notes = false;
  // This build can send alert messages to receivers.
  bool alertsAvailable = true;
  // Adds what the start would meet and the costly defaults (`dravel
  // --check`); a starting service meets them itself.
  bool preflight = false;
  // Whose access those findings judge (`--as-user`); none: the process's.
  std::optional<UserIdentity> asUser;
};

// The findings for a decoded file, ordered by line.
std::vector<ConfigFinding> checkConfig(const Config& cfg, const ConfigSource& source,
                                       const CheckEnvironment& env);

// Reads `name` and gives every finding: when it cannot be read or decoded,
// those errors and the unknown keys seen so far; otherwise checkConfig's.
std::vector<ConfigFinding> checkConfigFile(const std::string& name, const CheckEnvironment& env);

// The errors of a file the decoder refused, one finding per type error and
// one for a syntax error, each with its line where the text names one.
std::vector<ConfigFinding> decodeErrorFindings(const Error& err);

// "fm.yaml:12: rescaninteval: ..." ("fm.yaml: ..." without a line); with
// `severity` the word error or warning follows the location, as compilers do.
std::string formatFinding(std::string_view file, const ConfigFinding& f, bool severity);

// One log record per finding: errors through the error reporter (so they are
// on the status page too), warnings at warning level.
void reportConfigFindings(std::string_view file, const std::vector<ConfigFinding>& findings);

}  // namespace dravel
