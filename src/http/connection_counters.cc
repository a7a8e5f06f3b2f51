/*
 * Holds one process-wide set of counters, made and registered for metrics on the first call. The
 * registered callback reads the live counters at each scrape, so code that counts only has to add
 * to them.
 */
#include "http/connection_counters.h"

#include <utility>
#include <vector>

#include "metrics/service_metrics.h"

namespace dravel {

ConnectionCounters& connectionCounters() {
  static ConnectionCounters* const counters = [] {
    // Never destroyed: a scrape may still read them while the process ends.
    auto* c = new ConnectionCounters;
    serviceMetrics().registry.add(
        "dravel_http_connections_closed_total",
        "Connections the status servers closed early, by reason.", MetricType::kCounter,
        [c](std::vector<MetricSample>* out) {
          // Each label is tied to its field here; a new counter shows up in the metric only once
          // it has a row.
          const std::pair<const char*, const Counter*> reasons[] = {
              {"header_deadline", &c->overdue},
              {"evicted", &c->evicted},
              {"network_cap", &c->refused},
          };
          for (const auto& [reason, counter] : reasons) {
            out->push_back({{{"reason", reason}}, static_cast<double>(counter->value())});
          }
        });
    return c;
  }();
  return *counters;
}

}  // namespace dravel
