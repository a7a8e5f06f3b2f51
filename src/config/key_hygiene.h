// Findings about how the file is written rather than what it asks for: a key
// given twice (the later silently wins) and paths holding control
// characters (a double-quoted Windows path, where "\t" became a tab).
#pragma once

#include <vector>

#include "config/config.h"
#include "config/config_check.h"
#include "config/config_source.h"

namespace dravel {

void addHygieneFindings(const Config& cfg, const ConfigSource& source,
                        std::vector<ConfigFinding>* out);

}  // namespace dravel
