// The status web server: one page with today's statistics, the recent errors,
// the version and the uptime; the operator's console; and the service's
// metrics and health.
#pragma once

#include "base/clock.h"
#include "config/config.h"
#include "http/console.h"

namespace dravel {

class DravelStat;

// Logs the start message, loads "stat.tmpl" from the working directory and
// starts serving on cfg.Listen (empty: port 80 on every interface): /metrics
// and /healthz as serveMetricsPath answers them, the console's paths as
// `console` tells it (see console.h), the page on every other path. Returns once the server is
// listening; the server then runs on its own thread for the life of the process. On any failure
// (template missing or invalid, address that cannot be listened on) it writes a fatal record and
// ends the process with status 1.
//
// `store` must outlive the process's serving; it may be null (no
// directories are shown). `startTime` is the process start moment.
void runHTTP(const Config& cfg, DravelStat* store, Moment startTime, ConsoleSources console = {});

// Serves only /metrics and /healthz on cfg.MetricsListen (every other path
// gets 404), whether or not the page is on. Fails like runHTTP.
void runMetricsHTTP(const Config& cfg);

}  // namespace dravel
