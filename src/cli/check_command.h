// `dravel --check`: every finding about the configuration file, with its line.
#pragma once

#include <cstdio>
#include <string>

namespace dravel {

// Prints one line per finding ("fm.yaml:12: error: ...") and a summary to
// `out`; returns 1 when there is an error (the file unreadable or refused
// included), 0 otherwise. Reads the file and looks at the configured
// directories; writes nothing anywhere else.
// `asUser` (not empty): the directories and files the service reaches are
// judged as that user would meet them.
int runCheck(const std::string& configFile, const std::string& asUser, std::FILE* out);

}  // namespace dravel
