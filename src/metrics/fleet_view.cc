/*
 * Keeps the latest fleet snapshot in one mutex-guarded slot and exposes it as gauges. A publish
 * replaces the snapshot whole, and readers copy it out, so they use it without holding the lock.
 * Each gauge callback takes its own copy, so a publish during a scrape can leave two families
 * describing different snapshots.
 */
#include "metrics/fleet_view.h"

#include <mutex>
#include <utility>

#include "metrics/service_metrics.h"

namespace dravel {
namespace {

std::mutex viewMu;
// The reference may be used only while viewMu is held, which is why fleetView returns a copy.
FleetView& current() {
  static FleetView* view = new FleetView();  // guarded by viewMu; never destroyed
  return *view;
}

}  // namespace

void publishFleetView(FleetView view) {
  std::lock_guard lock(viewMu);
  current() = std::move(view);
}

FleetView fleetView() {
  std::lock_guard lock(viewMu);
  return current();
}

void registerFleetMetrics() {
  MetricsRegistry& r = serviceMetrics().registry;
  r.addGauge("dravel_fleet_up", "1 while the shared ledger answers this instance's heartbeat.",
             [] { return fleetView().reachable ? 1.0 : 0.0; });
  r.addGauge("dravel_fleet_instances", "Instances of the fleet seen in the last minute.",
             [] { return static_cast<double>(fleetView().members.size()); });
  r.add("dravel_fleet_claims_held", "Live claims per instance of the fleet.", MetricType::kGauge,
        [](std::vector<MetricSample>* out) {
          // The loop's range is a member of the returned temporary, which keeps that whole copy
          // alive until the loop ends. With no members the family has no samples.
          for (const FleetMember& m : fleetView().members) {
            out->push_back(MetricSample{{{"instance", m.name}}, static_cast<double>(m.claimsHeld)});
          }
        });
  r.add("dravel_fleet_deliveries_today", "Deliveries recorded today per instance of the fleet.",
        MetricType::kGauge, [](std::vector<MetricSample>* out) {
          for (const FleetMember& m : fleetView().members) {
            out->push_back(
                MetricSample{{{"instance", m.name}}, static_cast<double>(m.deliveredToday)});
          }
        });
  r.add("dravel_fleet_last_seen_seconds", "Seconds since each instance's last heartbeat.",
        MetricType::kGauge, [](std::vector<MetricSample>* out) {
          for (const FleetMember& m : fleetView().members) {
            out->push_back(MetricSample{{{"instance", m.name}}, m.lastSeenAgoS});
          }
        });
}

}  // namespace dravel
