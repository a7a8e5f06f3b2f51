// The logging settings of a configuration, in the form the loggers take.
#pragma once

#include "config/config.h"
#include "logging/init_logger.h"

namespace dravel {

// loglevel, log_filename, log_max_size, log_max_backups, log_max_age and
// language and log_to_stderr.
LogSettings logSettingsOf(const Config& cfg);

}  // namespace dravel
