// What the alerts read from the layers they may not include: the
// destination directories and SFTP servers backed off now.
#pragma once

#include "alerts/alert_service.h"
#include "process/retry_backoff.h"

namespace dravel {

// `destinations` outlives the alerts.
AlertSources alertSources(const DestinationBackoff* destinations);

}  // namespace dravel
