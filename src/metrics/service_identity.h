// What the service is and how its configuration last loaded, on /metrics:
// the build (dravel_build_info) and the outcome of the last load or reload
// (dravel_config_last_reload_*), for alerts on a reload that was refused.
#pragma once

#include <chrono>
#include <string>

#include "metrics/registry.h"

namespace dravel {

// The running build's version and commit, told once at start by the caller
// that knows them. Until then no build sample is shown.
void noteBuildInfo(std::string version, std::string commit);

// A load of the configuration at `wallNow`: the start's (which the service
// does not survive failing) or a reload's. A refused reload keeps the last
// success's time.
void noteConfigLoad(bool ok, std::chrono::system_clock::time_point wallNow);

// Registers the families on `registry` (the service's, once).
void registerServiceIdentityMetrics(MetricsRegistry& registry);

}  // namespace dravel
