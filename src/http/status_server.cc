#include "http/status_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "http/client_network.h"
#include "http/connection_counters.h"
#include "http/connection_guard.h"
#include "http/content_sniff.h"
#include "http/request_path.h"
#include "platform/net.h"

namespace dravel {
namespace {

// Idle time after which a connection is closed, in seconds.
constexpr unsigned int kConnectionTimeout = 30;
// Memory per connection for the request line and headers; a larger header
// block is refused by the server with an error status.
constexpr std::size_t kConnectionMemory = 32 * 1024;
// Request bodies are ignored; a longer one ends the request with 413.
constexpr std::uint64_t kMaxBody = 1024 * 1024;

std::string hostPort(const ListenAddress& a) {
  if (a.Host.find(':') != std::string::npos) {
    return "[" + a.Host + "]:" + a.Port;
  }
  return a.Host + ":" + a.Port;
}

Error openListener(std::string_view listen, NetSocket* fd) {
  ListenAddress a;
  if (Error e = parseListen(listen, &a); !e.ok()) {
    return e;
  }
  const std::string what = listen.empty() ? ":80" : std::string(listen);
  return listenTcp(a.Host, a.Port, what, hostPort(a), fd);
}

// Per-request state, created when the request line arrives and freed when the
// request completes.
struct Request {
  std::string target;  // the request target exactly as sent
  bool headersSeen = false;
  std::uint64_t bodyBytes = 0;
};

MHD_Result queueText(MHD_Connection* conn, unsigned int status, const std::string& body,
                     const std::string& contentType, const char* location = nullptr,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
  if (location != nullptr) {
    MHD_add_response_header(resp, MHD_HTTP_HEADER_LOCATION, location);
  }
  for (const auto& [name, value] : headers) {
    MHD_add_response_header(resp, name.c_str(), value.c_str());
  }
  const MHD_Result r = MHD_queue_response(conn, status, resp);
  MHD_destroy_response(resp);
  return r;
}

// Connections that may wait for their header at once: three quarters of the
// slots, the rest kept for clients that send theirs promptly.
unsigned int unfinishedSlots(unsigned int slots) { return slots - slots / 4; }

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

struct StatusServer::Impl {
  explicit Impl(SteadyNow now)
      : slots(connectionLimit()),
        guard({unfinishedSlots(slots), kPerNetworkConnections,
               std::chrono::seconds(kHeaderDeadlineSeconds)},
              std::move(now), &connectionCounters(), [this](NetSocket s) { end(s); }) {}

  const unsigned int slots;  // connections the server may hold at once
  // The daemon's connections by socket, for ending one the guard names.
  std::mutex socketsMu;
  std::unordered_map<NetSocket, MHD_Connection*> sockets;  // guarded by socketsMu
  ConnectionGuard guard;
  RequestHandler handler;
  MHD_Daemon* daemon = nullptr;
  NetSocket fd = kNoSocket;  // the listening socket; the daemon's once it runs
  int port = 0;

  static MHD_Result admit(void* cls, const sockaddr* addr, socklen_t /*len*/) {
    return static_cast<Impl*>(cls)->guard.admits(clientNetworkOf(addr)) ? MHD_YES : MHD_NO;
  }

  static void onConnection(void* cls, MHD_Connection* conn, void** /*socketContext*/,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* peer =
          MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      if (info != nullptr) {
        {
          std::lock_guard lock(self->socketsMu);
          self->sockets[static_cast<NetSocket>(info->connect_fd)] = conn;
        }
        self->guard.opened(conn, static_cast<NetSocket>(info->connect_fd),
                           clientNetworkOf(peer != nullptr ? peer->client_addr : nullptr));
      }
    } else {
      self->guard.closed(conn);
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info == nullptr) return;
      std::lock_guard lock(self->socketsMu);
      const auto it = self->sockets.find(static_cast<NetSocket>(info->connect_fd));
      if (it != self->sockets.end() && it->second == conn) self->sockets.erase(it);
    }
  }

  // Ends a connection the guard closes; called under the guard's lock, so
  // the connection is still the daemon's. Where a socket shut down by its
  // own side stays silent to the server's loop (Winsock, Wine's among them)
  // the server would keep it until its idle time ran out: a second's idle
  // limit has the loop close it at its next pass.
  void end(NetSocket s) {
    shutdownSocket(s);
    std::lock_guard lock(socketsMu);
    if (const auto it = sockets.find(s); it != sockets.end()) {
      MHD_set_connection_option(it->second, MHD_CONNECTION_OPTION_TIMEOUT, 1u);
    }
  }

  static void* onRequestLine(void* /*cls*/, const char* uri, MHD_Connection* /*conn*/) {
    auto* r = new Request;
    r->target = uri != nullptr ? uri : "";
    return r;
  }

  static void onCompleted(void* cls, MHD_Connection* conn, void** conCls,
                          MHD_RequestTerminationCode code) {
    delete static_cast<Request*>(*conCls);
    *conCls = nullptr;
    // A kept-alive connection now waits for its next request's header.
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) static_cast<Impl*>(cls)->guard.rearm(conn);
  }

  static MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* /*url*/,
                              const char* method, const char* /*version*/,
                              const char* /*uploadData*/, size_t* uploadDataSize, void** conCls) {
    auto* self = static_cast<Impl*>(cls);
    auto* r = static_cast<Request*>(*conCls);
    if (r == nullptr) {
      r = new Request;
      *conCls = r;
    }
    // The first call only announces the headers; answering on a later call
    // keeps the connection alive for the next request.
    if (!r->headersSeen) {
      r->headersSeen = true;
      self->guard.disarm(conn);
      return MHD_YES;
    }
    if (*uploadDataSize != 0) {
      r->bodyBytes += *uploadDataSize;
      *uploadDataSize = 0;
      if (r->bodyBytes > kMaxBody) {
        return queueText(conn, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large\n",
                         "text/plain; charset=utf-8");
      }
      return MHD_YES;
    }

    const std::string location = redirectTarget(r->target);
    if (!location.empty()) {
      std::string body;
      if (std::strcmp(method, "GET") == 0 || std::strcmp(method, "HEAD") == 0) {
        body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      return queueText(conn, MHD_HTTP_MOVED_PERMANENTLY, body, "text/html; charset=utf-8",
                       location.c_str());
    }
    // Nothing may unwind into the server's C code.
    HttpReply reply;
    try {
      reply = self->handler(HttpRequest{method, requestPath(r->target), requestQuery(r->target)});
    } catch (const std::exception& e) {
      return queueText(conn, MHD_HTTP_INTERNAL_SERVER_ERROR, std::string(e.what()) + "\n",
                       "text/plain; charset=utf-8");
    }
    return queueText(conn, reply.status, reply.body, reply.contentType, nullptr, reply.headers);
  }
};

StatusServer::StatusServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusServer::~StatusServer() {
  // No descriptor is shut down once the daemon starts closing them.
  impl_->guard.stop();
  // The daemon owns the listening socket and closes it with every connection.
  MHD_stop_daemon(impl_->daemon);
}

StatusServer::Handler StatusServer::pageHandler(PageFn page) {
  return [page = std::move(page)](const std::string&) {
    std::string body = page();
    std::string type = sniffContentType(body);
    return HttpReply{MHD_HTTP_OK, std::move(type), std::move(body)};
  };
}

int StatusServer::port() const { return impl_->port; }

Error StatusServer::start(std::string_view listen, Handler handler,
                          std::unique_ptr<StatusServer>* out, SteadyNow now) {
  return startServing(
      listen,
      [handler = std::move(handler)](const HttpRequest& request) { return handler(request.path); },
      out, std::move(now));
}

Error StatusServer::startServing(std::string_view listen, RequestHandler handler,
                                 std::unique_ptr<StatusServer>* out, SteadyNow now) {
  auto impl = std::make_unique<Impl>(std::move(now));
  impl->handler = std::move(handler);
  if (Error e = openListener(listen, &impl->fd); !e.ok()) {
    return e;
  }
  impl->port = boundPort(impl->fd);
  Impl* self = impl.get();
  impl->daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, 0, &Impl::admit, self, &Impl::onRequest, self,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(impl->fd), MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeout, MHD_OPTION_CONNECTION_LIMIT, impl->slots + lingeringConnections(),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerClientConnections, MHD_OPTION_NOTIFY_CONNECTION,
      &Impl::onConnection, self, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, self, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::onCompleted, self, MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    // The daemon may or may not have closed the socket on its way out.
    if (socketIsOpen(impl->fd)) closeSocket(impl->fd);
    const std::string what = listen.empty() ? ":80" : std::string(listen);
    return Error::msg("listen tcp " + what + ": the HTTP server could not be started");
  }
  out->reset(new StatusServer(std::move(impl)));
  return Error();
}

}  // namespace dravel
