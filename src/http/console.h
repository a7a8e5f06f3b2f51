// The operator's console on the status server: /files (search by name or
// glob and time range), /files/<id> (one file's timeline), /owed (all that
// is owed now, oldest first), /rules (per group and rule), their JSON under
// /api/v1/..., and the stylesheet /console.css. Read-only: GET and HEAD
// only; nothing asked over HTTP changes any state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "http/console_model.h"
#include "http/status_server.h"
#include "ledger/ledger.h"

namespace dravel {

class ConsoleHtml;

struct ConsoleSources {
  Ledger* ledger = nullptr;  // outlives the console; null: nothing is known
  // The configuration in force; null or empty: no rules.
  std::function<std::shared_ptr<const Config>()> config;
  std::function<WallTime()> now;  // null: the system clock
};

class Console {
 public:
  explicit Console(ConsoleSources sources);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Answers `request` when its path is one of the console's (anything
  // under /api/ included: unknown ones get 404); false for other paths.
  // Safe to call from any number of threads at once.
  bool serve(const HttpRequest& request, HttpReply* out) const;

 private:
  HttpReply owed(const HttpRequest& request, bool json) const;
  HttpReply rules(bool json) const;
  HttpReply files(const HttpRequest& request, bool json) const;
  HttpReply file(const HttpRequest& request, std::string_view id, bool json) const;
  WallTime now() const;
  // Everything owed now, oldest first: gathered at most once a second
  // however many requests come, since the gathering walks the ledger's
  // records under its lock.
  std::shared_ptr<const std::vector<OwedRow>> owedNow() const;

  ConsoleSources sources_;
  std::unique_ptr<ConsoleHtml> html_;
  mutable std::mutex owedMu_;
  mutable std::chrono::steady_clock::time_point owedAt_;          // guarded by owedMu_
  mutable std::shared_ptr<const std::vector<OwedRow>> owedRows_;  // guarded by owedMu_
};

}  // namespace dravel
