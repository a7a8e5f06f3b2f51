// What the pulls from remote SFTP servers show on /metrics.
#pragma once

#include <cstdint>
#include <string>

#include "metrics/registry.h"

namespace dravel {

// One listing of a remote directory on `server` ("host:port"), and whether
// it gave the whole directory.
void noteRemoteListing(const std::string& server, bool ok);

// One remote file fetched whole into staging: its bytes and how long it took.
void noteRemoteFetch(std::uint64_t bytes, double seconds);

// Registers the families on `registry` (the service's, once).
void registerRemoteMetrics(MetricsRegistry& registry);

}  // namespace dravel
