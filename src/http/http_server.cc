#include "http/http_server.h"

#include <memory>
#include <utility>

#include "http/page_template.h"
#include "http/stat_page.h"
#include "http/status_server.h"
#include "logging/error_history.h"
#include "logging/logger.h"
#include "stat/stat.h"

namespace dravel {

void runHTTP(const Config& cfg, DravelStat* store, Moment startTime) {
  log.infoln("Запуск веб-сервера на", cfg.Listen);

  // Parsed once; shared read-only by every request for the process's life.
  auto tmpl = std::make_shared<PageTemplate>();
  if (Error e = tmpl->parseFile("stat.tmpl"); !e.ok()) {
    log.fatal(e.text());
  }

  const WallTime start = startTime.wall;
  StatusServer::PageFn page = [tmpl, store, start] {
    // One clock reading serves for the day key and the uptime.
    const Moment now = nowMoment();
    const std::string today = dayKey(now.wall);
    std::vector<dirStat> dirs;
    if (store != nullptr) {
      dirs = store->dayCopy(today);
    }
    return tmpl->render(
        makeStatPageData(today, std::move(dirs), errorHistory.Get(), now.wall, start));
  };

  std::unique_ptr<StatusServer> server;
  if (Error e = StatusServer::start(cfg.Listen, std::move(page), &server); !e.ok()) {
    log.fatal(e.text());
  }
  // Serves until the process ends; held here so it is never torn down while
  // other threads still run at exit.
  static StatusServer* const running = server.release();
  (void)running;
}

}  // namespace dravel
