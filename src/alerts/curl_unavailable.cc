// A build without libcurl: alerts are judged, logged and counted, but no
// message leaves the service.
#include "alerts/sender.h"

namespace dravel {
namespace {

Error unavailable() {
  return Error::msg("sending alerts is not available in this build (built without libcurl)");
}

}  // namespace

bool alertSendingAvailable() { return false; }

void initAlertSending() {}

Error postWebhook(const std::string&, const std::string&, const std::string&, const std::string&) {
  return unavailable();
}

Error sendMail(const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::vector<std::string>&, const std::string&) {
  return unavailable();
}

}  // namespace dravel
