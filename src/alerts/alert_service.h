// The alerts thread: every two seconds it judges the conditions of the
// `alerts:` block and the groups' `expect:` rules, fires and resolves
// alerts (to the log, /metrics, /healthz and the receivers) and retries the
// receivers that are owed messages. Nothing here waits on, or holds up, the
// delivery of files: the road of a file only bumps counters it reads.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "alerts/conditions.h"
#include "config/config.h"

namespace dravel {

// What the layers above tell the alerts: the destinations and servers of
// the configuration given that are backed off now. Called on the alerts
// thread.
struct AlertSources {
  std::function<std::vector<BackedOffTarget>(const Config&)> backedOff;
};

class AlertService {
 public:
  virtual ~AlertService() = default;
  // The configuration from now on (after a reload).
  virtual void adopt(std::shared_ptr<const Config> cfg) = 0;
};

// Registers the alerts' metrics and starts the thread, which lives as long
// as the process. Without an alerts block in `cfg` it judges nothing until a
// reload brings one.
AlertService* startAlerts(std::shared_ptr<const Config> cfg, AlertSources sources);

// Whether this build can send to receivers (for --check).
bool alertsCanSend();

}  // namespace dravel
