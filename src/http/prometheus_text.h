// The Prometheus text exposition format (version 0.0.4), written by hand: no
// C++ client library is packaged, and the format is a few lines of rules.
#pragma once

#include <string>
#include <vector>

#include "metrics/registry.h"

namespace dravel {

inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// "# HELP" and "# TYPE" lines, then one line per sample, for every family in
// order. Label values and help texts are escaped as the format asks.
std::string renderPrometheusText(const std::vector<MetricFamily>& families);

}  // namespace dravel
