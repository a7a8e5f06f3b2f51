#include "app/alert_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "base/clock.h"
#include "sftp/upload.h"

namespace dravel {
namespace {

std::vector<BackedOffTarget> backedOff(const DestinationBackoff* destinations, const Config& cfg) {
  std::vector<BackedOffTarget> out;
  // A destination is tried again only when a file is bound for it: one that
  // nothing has tried for a whole longest wait past its retry time is no
  // longer said to be backed off.
  const auto slack = std::chrono::seconds(std::max<ConfigInt>(cfg.RetryMaxInterval, 60));
  const WallTime now = nowMoment().wall;
  for (const DestinationBackoff::Failing& f : destinations->failingNow()) {
    if (now >= f.nextRetry + slack) continue;
    out.push_back(BackedOffTarget{"directory " + f.dest, f.failures, f.nextRetry});
  }
  // Each server once, however many rules upload to it.
  std::set<std::string> seen;
  for (const ScanGroup& g : cfg.ScanGroups) {
    if (!g.Enabled) continue;
    for (const auto& [key, rule] : g.Rules) {
      if (rule.Kind != RuleMode::kSftp) continue;
      const std::string what =
          fmt::format("SFTP server {}@{}:{}", rule.SFTP.Login, rule.SFTP.IPServer, rule.SFTP.Port);
      if (!seen.insert(what).second) continue;
      if (auto retryAt = sftpServerRetryTime(rule.SFTP)) {
        out.push_back(BackedOffTarget{what, 0, *retryAt});
      }
    }
  }
  return out;
}

}  // namespace

AlertSources alertSources(const DestinationBackoff* destinations) {
  return AlertSources{[destinations](const Config& cfg) { return backedOff(destinations, cfg); }};
}

}  // namespace dravel
