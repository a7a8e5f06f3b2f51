/*
 * Holds the build's version and commit and the outcome of the last configuration load, and
 * registers the families that read them. Both note functions write to one process-wide object, so
 * they work before or after registration. The strings need the mutex; the two load figures are
 * atomic gauges and do without it.
 */
#include "metrics/service_identity.h"

#include <mutex>
#include <utility>
#include <vector>

namespace dravel {
namespace {

struct Identity {
  std::mutex mu;
  bool known = false;       // guarded by mu
  std::string version;      // guarded by mu
  std::string commit;       // guarded by mu
  Gauge lastLoadOk{};       // 1 or 0
  Gauge lastLoadSuccess{};  // Unix seconds
};

Identity& identity() {
  static Identity* const i = new Identity;  // never destroyed: see serviceMetrics()
  return *i;
}

}  // namespace

void noteBuildInfo(std::string version, std::string commit) {
  Identity& i = identity();
  const std::lock_guard lock(i.mu);
  i.known = true;
  i.version = std::move(version);
  i.commit = std::move(commit);
}

void noteConfigLoad(bool ok, std::chrono::system_clock::time_point wallNow) {
  Identity& i = identity();
  // This gauge starts at 0, so before the first load it reads the same as after a failed one.
  i.lastLoadOk.set(ok ? 1 : 0);
  if (ok) i.lastLoadSuccess.set(std::chrono::duration<double>(wallNow.time_since_epoch()).count());
}

void registerServiceIdentityMetrics(MetricsRegistry& r) {
  Identity& i = identity();
  r.add("dravel_build_info", "The running build: always 1, its version and commit as labels.",
        MetricType::kGauge, [&i](std::vector<MetricSample>* out) {
          // Version and commit are copied under one lock, so a sample cannot mix the strings of
          // two noteBuildInfo() calls.
          const std::lock_guard lock(i.mu);
          if (i.known) out->push_back({{{"version", i.version}, {"commit", i.commit}}, 1});
        });
  r.addGauge("dravel_config_last_reload_successful",
             "1 when the last load of the configuration (the start's or a reload's) succeeded, "
             "else 0.",
             &i.lastLoadOk);
  // Shown even before a load has succeeded, with the value 0.
  r.addGauge("dravel_config_last_reload_success_timestamp_seconds",
             "When the configuration last loaded successfully (Unix time).", &i.lastLoadSuccess);
}

}  // namespace dravel
