// The status web server: one page with today's statistics, the recent errors,
// the version and the uptime.
#pragma once

#include "base/clock.h"
#include "config/config.h"

namespace dravel {

class DravelStat;

// Logs the start message, loads "stat.tmpl" from the working directory and
// starts serving on cfg.Listen (empty: port 80 on every interface). Returns
// once the server is listening; the server then runs on its own thread for
// the life of the process. On any failure (template missing or invalid,
// address that cannot be listened on) it writes a fatal record and ends the
// process with status 1.
//
// `store` must outlive the process's serving; it may be null (no
// directories are shown). `startTime` is the process start moment.
void runHTTP(const Config& cfg, DravelStat* store, Moment startTime);

}  // namespace dravel
