/*
 * Puts the web servers together from their parts and starts them. The main server offers each
 * request first to the metrics paths, then to the console, and hands what neither takes to the
 * statistics page, which is built afresh per request from the store, the error history and the
 * fleet view. The metrics server has only the first of these steps and answers 404 otherwise. Both
 * go through one helper that ends the process if listening fails.
 */
#include "http/http_server.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "http/console.h"
#include "http/metrics_endpoint.h"
#include "http/page_template.h"
#include "http/stat_page.h"
#include "http/status_server.h"
#include "logging/error_history.h"
#include "logging/logger.h"
#include "metrics/fleet_view.h"
#include "stat/stat.h"

namespace dravel {

namespace {

void serveForever(const std::string& listen, StatusServer::RequestHandler handler) {
  std::unique_ptr<StatusServer> server;
  if (Error e = StatusServer::startServing(listen, std::move(handler), &server); !e.ok()) {
    log.fatal(e.text());
  }
  // Serves until the process ends; kept here so it is never torn down while
  // other threads still run at exit.
  static std::mutex mu;
  // The vector is never deleted, and release() gives up ownership, so no destructor stops a server
  // at exit. The mutex is there because both entry points append to this one vector.
  static auto* const running = new std::vector<StatusServer*>;
  std::lock_guard lock(mu);
  running->push_back(server.release());
}

}  // namespace

void runHTTP(const Config& cfg, DravelStat* store, Moment startTime, ConsoleSources console) {
  log.infoln("Запуск веб-сервера на", cfg.Listen);

  // Parsed once; shared read-only by every request for the process's life.
  auto tmpl = std::make_shared<PageTemplate>();
  // Parsing comes before listening, so a bad template ends the process before any request can be
  // accepted.
  if (Error e = tmpl->parseFile("stat.tmpl"); !e.ok()) {
    log.fatal(e.text());
  }

  const WallTime start = startTime.wall;
  StatusServer::PageFn page = [tmpl, store, start] {
    // One clock reading serves for the day key and the uptime.
    const Moment now = nowMoment();
    const std::string today = dayKey(now.wall);
    std::vector<dirStat> dirs;
    // With no store the list stays empty and the page shows its section for a day without
    // directories.
    if (store != nullptr) {
      dirs = store->dayCopy(today);
    }
    statPageData data =
        makeStatPageData(today, std::move(dirs), errorHistory.Get(), now.wall, start);
    data.Fleet = fleetView();
    return tmpl->render(data);
  };

  StatusServer::Handler pageHandler = StatusServer::pageHandler(std::move(page));
  auto consoleServer = std::make_shared<const Console>(std::move(console));
  // The first handler to return true has filled the reply, so the order decides who owns a path;
  // the page accepts everything and must stay last.
  serveForever(cfg.Listen, [pageHandler, consoleServer](const HttpRequest& request) {
    HttpReply reply;
    if (serveMetricsPath(request.path, &reply)) return reply;
    if (consoleServer->serve(request, &reply)) return reply;
    return pageHandler(request.path);
  });
}

void runMetricsHTTP(const Config& cfg) {
  log.infoln("Запуск сервера метрик на", cfg.MetricsListen);
  serveForever(cfg.MetricsListen, [](const HttpRequest& request) {
    HttpReply reply;
    if (serveMetricsPath(request.path, &reply)) return reply;
    return HttpReply{404, "text/plain; charset=utf-8", "not found: only /metrics and /healthz\n"};
  });
}

}  // namespace dravel
