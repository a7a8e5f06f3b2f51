// A small HTTP/1.1 server that answers every request with one page. Paths not
// in clean form are redirected to their clean form first (301). Everything
// else in the request (method, query, headers, body) is ignored; bodies and
// header blocks beyond fixed limits end the request.
//
// One event-driven thread serves every connection, so hundreds of idle or
// half-sent connections cost memory, not threads, and never keep the page
// from being answered. Idle connections are closed after a time limit.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/listen_address.h"

namespace dravel {

class StatusServer {
 public:
  // Renders the page for one request; called on the server's thread.
  using PageFn = std::function<std::string()>;

  // Opens the listening socket for `listen` (see parseListen) and starts
  // serving on a thread of its own. On failure returns the error (address
  // malformed, cannot be resolved, taken, not permitted) and leaves `*out`
  // untouched.
  static Error start(std::string_view listen, PageFn page, std::unique_ptr<StatusServer>* out);

  // Stops serving and closes every connection.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // The port actually bound (useful with port 0).
  int port() const;

 private:
  struct Impl;
  explicit StatusServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravel
