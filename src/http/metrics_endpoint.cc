/*
 * Answers the two paths on an exact match and builds the reply anew per request; for other paths
 * `out` stays untouched, so the caller can answer them itself.
 */
#include "http/metrics_endpoint.h"

#include "http/prometheus_text.h"
#include "metrics/health.h"
#include "metrics/service_metrics.h"

namespace dravel {

bool serveMetricsPath(const std::string& path, HttpReply* out) {
  if (path == "/metrics") {
    *out = HttpReply{200, kPrometheusContentType,
                     renderPrometheusText(serviceMetrics().registry.collect())};
    return true;
  }
  if (path == "/healthz") {
    // Read once, so that the status code and the reason come from the same result.
    const Health h = serviceHealth();
    *out = HttpReply{h.ok ? 200u : 503u, "text/plain; charset=utf-8", h.reason + "\n"};
    return true;
  }
  return false;
}

}  // namespace dravel
