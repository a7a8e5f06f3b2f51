// Findings about the `alerts:` block and the groups' `expect:` rules.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "config/config_check.h"
#include "config/config_source.h"

namespace dravel {

using AddFinding = std::function<void(ConfigFinding::Severity, int line, std::string text)>;

// `available`: this build can send alert messages. `files`: the token,
// password and certificate files are looked at.
void checkAlerts(const Config& cfg, const ConfigSource& src, bool available, bool files,
                 const AddFinding& add);

}  // namespace dravel
