// A small HTTP/1.1 server that answers requests by their path. Paths not in
// clean form are redirected to their clean form first (301). Everything else
// in the request (method, query, headers, body) is ignored; bodies and header
// blocks beyond fixed limits end the request.
//
// One event-driven thread serves every connection, so hundreds of idle or
// half-sent connections cost memory, not threads. So that slow clients
// cannot take every connection the server may hold: each client address may
// hold kPerClientConnections at once, and each client network (its /24, or
// /64 for IPv6) kPerNetworkConnections; a connection whose request header has
// not arrived within kHeaderDeadlineSeconds (of connecting, or of the end of
// its previous request) is closed; and at most three quarters of the
// connections may be waiting for their header, a newcomer beyond that
// closing the one that has waited longest, so clients that send their header
// promptly always get in. Idle connections are closed after a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/listen_address.h"

namespace dravel {

inline constexpr unsigned int kPerClientConnections = 32;
inline constexpr unsigned int kPerNetworkConnections = 128;
inline constexpr unsigned int kHeaderDeadlineSeconds = 10;

struct HttpReply {
  unsigned int status = 200;
  std::string contentType;
  std::string body;
  // Further header lines (name, value), e.g. Allow for a refused method.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// What a handler is told of one request.
struct HttpRequest {
  std::string method;  // as sent: "GET", "HEAD", ...
  std::string path;    // clean and decoded (see requestPath)
  std::string query;   // after the '?', still percent-encoded; empty: none
};

class StatusServer {
 public:
  // Answers one request given its clean, decoded path; called on the
  // server's thread.
  using Handler = std::function<HttpReply(const std::string& path)>;
  // Answers one request given its method, path and query; called on the
  // server's thread.
  using RequestHandler = std::function<HttpReply(const HttpRequest& request)>;
  // Renders the page; called on the server's thread.
  using PageFn = std::function<std::string()>;
  // The clock header deadlines are read from; called under the server's
  // lock, from any of its threads.
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // A handler answering every path with the page, its content type taken
  // from the page's first bytes.
  static Handler pageHandler(PageFn page);

  // Opens the listening socket for `listen` (see parseListen) and starts
  // serving on a thread of its own. On failure returns the error (address
  // malformed, cannot be resolved, taken, not permitted) and leaves `*out`
  // untouched. `now` (null: the steady clock) lets a test move time on.
  static Error start(std::string_view listen, Handler handler, std::unique_ptr<StatusServer>* out,
                     SteadyNow now = nullptr);
  // The same, the handler told the method and the query too.
  static Error startServing(std::string_view listen, RequestHandler handler,
                            std::unique_ptr<StatusServer>* out, SteadyNow now = nullptr);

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
