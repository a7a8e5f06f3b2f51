// What this instance knows of the fleet that shares its ledger: published by
// the shared ledger's heartbeat, read by /metrics and the status page.
// Thread-safe; empty (not enabled) for a ledger of one instance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dravel {

struct FleetMember {
  std::string name;
  double lastSeenAgoS = 0;          // seconds since its last heartbeat
  std::int64_t claimsHeld = 0;      // live claims
  std::int64_t deliveredToday = 0;  // deliveries recorded today (database's day)
};

struct FleetView {
  bool enabled = false;              // this instance is in fleet mode
  bool reachable = false;            // the shared ledger answered the last heartbeat
  std::string self;                  // this instance's name
  std::vector<FleetMember> members;  // seen in the last minute, by name
};

void publishFleetView(FleetView view);
FleetView fleetView();

// Registers the fleet's families with the process-wide metrics registry.
void registerFleetMetrics();

}  // namespace dravel
