// Reloads of the configuration put into effect between passes: the loggers
// take the new log settings, the watch follows the new source directories,
// and the ledger forgets the groups and rules that went.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "alerts/alert_service.h"
#include "config/config_file.h"
#include "ledger/ledger.h"
#include "scan/scanner.h"

namespace dravel {

// How listings settle files under the log settings last applied: at debug
// level a worker writes its records for every file.
Settling settlingForLogLevel();

class ConfigReload final : public ReloadApplier {
 public:
  // All three outlive the object; `follower` and `ledger` may be null.
  ConfigReload(ConfigReloader* reloader, std::string configName, PassFollower* follower,
               Ledger* ledger);

  // A file that cannot be read, or whose log settings are refused, is
  // reported and changes nothing.
  void reload(PassSettings* settings) override;

  // Told every configuration put into effect by a reload; may be empty.
  std::function<void(std::shared_ptr<const Config>)> applied;
  // The alerts, told of every configuration put into effect (null: none).
  void setAlerts(AlertService* alerts) { alerts_ = alerts; }

 private:
  ConfigReloader* const reloader_;
  const std::string configName_;
  PassFollower* const follower_;
  Ledger* const ledger_;
  AlertService* alerts_ = nullptr;
};

}  // namespace dravel
