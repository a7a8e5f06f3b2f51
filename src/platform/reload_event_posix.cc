#include "platform/reload_event.h"

// Linux has SIGHUP for this: nothing listens, and a request is refused.
namespace dravel {

Error listenForReloadRequests(const std::string& absoluteConfigFile) {
  static_cast<void>(absoluteConfigFile);
  return {};
}

Error requestReload(const std::string& absoluteConfigFile) {
  static_cast<void>(absoluteConfigFile);
  return Error::msg("send the service SIGHUP to reload it");
}

}  // namespace dravel
