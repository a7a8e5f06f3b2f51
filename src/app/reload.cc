/*
 * Puts a changed configuration file into effect. The file is read into a local value and its log
 * settings are applied first, so a failure at either step returns with the caller's settings
 * untouched. Only then are the config and the settling replaced, and the alerts, the watch, the
 * ledger and the `applied` callback work from the new settings.
 */
#include "app/reload.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "config/config_check.h"
#include "config/config_log_settings.h"
#include "logging/init_logger.h"
#include "logging/logger.h"
#include "metrics/service_identity.h"
#include "pipeline/remote_fetch.h"

namespace dravel {

Settling settlingForLogLevel() {
  return log.enabled(Level::kDebug) ? Settling::kByWorker : Settling::kInListing;
}

ConfigReload::ConfigReload(ConfigReloader* reloader, std::string configName, PassFollower* follower,
                           Ledger* ledger)
    : reloader_(reloader),
      configName_(std::move(configName)),
      follower_(follower),
      ledger_(ledger) {}

void ConfigReload::reload(PassSettings* settings) {
  Config reloaded;
  const Error err = reloader_->reloadConfig(configName_, &reloaded);
  if (!err.ok()) {
    // An unchanged file is neither a failure nor a load, so no result is noted for it.
    if (err == errNotModified) return;
    errorln("readconfig:", err);
    noteConfigLoad(false, std::chrono::system_clock::now());
    return;
  }
  log.infoln("Перезагружаем конфигурационный файл");
  if (Error initErr = initLogger(logSettingsOf(reloaded)); !initErr.ok()) {
    errorln("Ошибка перезагрузки конфиг-файла", initErr);
    noteConfigLoad(false, std::chrono::system_clock::now());
    return;
  }
  noteConfigLoad(true, std::chrono::system_clock::now());
  settings->config = std::make_shared<const Config>(std::move(reloaded));
  // Has to come after initLogger, since the level is asked of the running logger and not of the
  // config.
  settings->settling = settlingForLogLevel();
  reportConfigFindings(configName_, reloader_->findings());
  if (alerts_ != nullptr) alerts_->adopt(settings->config);
  // New source directories are watched, and looked at, at once.
  if (follower_ != nullptr) follower_->follow(*settings, false);
  // Records of groups and rules that are gone go with them.
  if (ledger_ != nullptr) {
    // Returning false forgets the entry. Keys -1 and kRemoteFetchRule are accepted without a look
    // in Rules, so they last as long as their group does.
    ledger_->retain([&groups = settings->config->ScanGroups](std::int32_t g, std::int64_t key) {
      if (g < 0 || static_cast<std::size_t>(g) >= groups.size()) return false;
      return key == -1 || key == kRemoteFetchRule ||
             groups[static_cast<std::size_t>(g)].Rules.count(key) > 0;
    });
  }
  if (applied) applied(settings->config);
}

}  // namespace dravel
