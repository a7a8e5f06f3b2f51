// Connections the status servers closed early, for /metrics: the page and
// the metrics server count into the same figures.
#pragma once

#include "metrics/registry.h"

namespace dravel {

struct ConnectionCounters {
  Counter overdue;  // request header not in by its deadline
  Counter evicted;  // waited longest for its header when a newcomer came
  Counter refused;  // its client network held its cap already
};

// The process's counters. The first call registers them with the service's
// metrics as dravel_http_connections_closed_total, by reason.
ConnectionCounters& connectionCounters();

}  // namespace dravel
