// Where the installed service works: its working directory and its
// configuration, as /etc/default/dravel gives them to the unit
// (EnvironmentFile=) and to the commands an administrator runs from anywhere
// (`dravel explain PATH`, `redeliver`, `history`).
#pragma once

#include <string>
#include <string_view>

namespace dravel {

inline constexpr std::string_view kServiceDefaultsFile = "/etc/default/dravel";

struct ServiceLocation {
  std::string workDir;     // DRAVEL_WORKDIR
  std::string configFile;  // DRAVEL_CONFIG
};

// Reads shell-style assignments (`NAME=value`, `NAME="value"`, `NAME='value'`,
// `export NAME=value`; `#` starts a comment line); what the text leaves out
// keeps its value in *out.
void parseServiceDefaults(std::string_view text, ServiceLocation* out);

// The installed service's location: the package's defaults
// (/var/lib/dravel, /etc/dravel/fm.yaml) as kServiceDefaultsFile changes
// them. False when that file does not exist (no installed service).
bool installedServiceLocation(ServiceLocation* out);

// For a subcommand started without --workdir: when `configFile` (relative to
// the current directory) does not exist but an installed service does,
// points *workDir and *configFile at the service's, makes *path absolute
// against the current directory (it is entered later), and returns a note
// for standard error; without an installed service the note says how to
// name one. Changes nothing and returns "" when `configFile` exists.
std::string followInstalledService(std::string* workDir, std::string* configFile,
                                   std::string* path);

}  // namespace dravel
