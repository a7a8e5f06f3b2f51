// /metrics (the service's figures in the Prometheus text format) and /healthz
// (200 "ok", or 503 and the reason).
#pragma once

#include <string>

#include "http/status_server.h"

namespace dravel {

// Answers `path` when it is one of the two; false for any other path.
bool serveMetricsPath(const std::string& path, HttpReply* out);

}  // namespace dravel
