// The findings `dravel --check` adds to those every load gives: settings left
// at a default that costs an operator dearly, and what the service would meet
// at its start (a template, the ledger's directory, source directories and
// key files its user cannot reach). A starting service finds these out by
// itself, so it is never told them twice.
#pragma once

#include <vector>

#include "config/config.h"
#include "config/config_check.h"
#include "config/config_source.h"

namespace dravel {

// Appends the findings for `cfg` to *out; the directories and files are
// looked at as `env.asUser` (or the process) would see them.
void addPreflightFindings(const Config& cfg, const ConfigSource& source,
                          const CheckEnvironment& env, std::vector<ConfigFinding>* out);

}  // namespace dravel
