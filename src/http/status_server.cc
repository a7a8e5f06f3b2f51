#include "http/status_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "http/content_sniff.h"
#include "http/request_path.h"
#include "platform/net.h"

namespace dravel {
namespace {

// Idle time after which a connection is closed, in seconds.
constexpr unsigned int kConnectionTimeout = 30;
// How often header deadlines are checked.
constexpr std::chrono::milliseconds kDeadlineTick{250};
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
                     const std::string& contentType, const char* location = nullptr) {
  MHD_Response* resp = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
  if (location != nullptr) {
    MHD_add_response_header(resp, MHD_HTTP_HEADER_LOCATION, location);
  }
  const MHD_Result r = MHD_queue_response(conn, status, resp);
  MHD_destroy_response(resp);
  return r;
}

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

// Connections whose request header is still awaited, and until when. The
// server's own time limit counts idle time only, so a client sending a header
// line now and then would keep its connection for ever; this closes such a
// connection once its deadline has passed.
class HeaderDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeaderDeadlines(StatusServer::SteadyNow now)
      : now_(now ? std::move(now) : [] { return Clock::now(); }), thread_([this] { run(); }) {}
  ~HeaderDeadlines() { stop(); }
  HeaderDeadlines(const HeaderDeadlines&) = delete;
  HeaderDeadlines& operator=(const HeaderDeadlines&) = delete;

  // A connection opened: its first header is due. Entries live until
  // closed(), which the server calls before it closes the socket, so a
  // descriptor is never shut down once it may belong to someone else.
  void opened(MHD_Connection* conn, NetSocket fd) {
    std::lock_guard lock(mu_);
    open_[conn] = Entry{fd, dueFromNow(), true};
  }
  void closed(MHD_Connection* conn) {
    std::lock_guard lock(mu_);
    open_.erase(conn);
  }
  // The header arrived.
  void disarm(MHD_Connection* conn) {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(conn); it != open_.end()) it->second.waiting = false;
  }
  // A request finished on a kept-alive connection: the next header is due.
  void rearm(MHD_Connection* conn) {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(conn); it != open_.end()) {
      it->second.due = dueFromNow();
      it->second.waiting = true;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  struct Entry {
    NetSocket fd;
    Clock::time_point due;
    bool waiting;  // for a request header
  };

  Clock::time_point dueFromNow() const {
    return now_() + std::chrono::seconds(kHeaderDeadlineSeconds);
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, kDeadlineTick, [this] { return stopping_; })) {
      const Clock::time_point now = now_();
      for (auto& entry : open_) {
        Entry& e = entry.second;
        if (e.waiting && e.due <= now) {
          // The server sees the end of the stream and closes the connection
          // on its own thread.
          shutdownSocket(e.fd);
          e.waiting = false;
        }
      }
    }
  }

  const StatusServer::SteadyNow now_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                            // guarded by mu_
  std::unordered_map<MHD_Connection*, Entry> open_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

struct StatusServer::Impl {
  explicit Impl(SteadyNow now) : deadlines(std::move(now)) {}

  Handler handler;
  MHD_Daemon* daemon = nullptr;
  NetSocket fd = kNoSocket;  // the listening socket; the daemon's once it runs
  int port = 0;
  HeaderDeadlines deadlines;

  static void onConnection(void* cls, MHD_Connection* conn, void** /*socketContext*/,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) self->deadlines.opened(conn, static_cast<NetSocket>(info->connect_fd));
    } else {
      self->deadlines.closed(conn);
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
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) static_cast<Impl*>(cls)->deadlines.rearm(conn);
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
      self->deadlines.disarm(conn);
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
      reply = self->handler(requestPath(r->target));
    } catch (const std::exception& e) {
      return queueText(conn, MHD_HTTP_INTERNAL_SERVER_ERROR, std::string(e.what()) + "\n",
                       "text/plain; charset=utf-8");
    }
    return queueText(conn, reply.status, reply.body, reply.contentType);
  }
};

StatusServer::StatusServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusServer::~StatusServer() {
  // No descriptor is shut down once the daemon starts closing them.
  impl_->deadlines.stop();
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
  auto impl = std::make_unique<Impl>(std::move(now));
  impl->handler = std::move(handler);
  if (Error e = openListener(listen, &impl->fd); !e.ok()) {
    return e;
  }
  impl->port = boundPort(impl->fd);
  Impl* self = impl.get();
  impl->daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &Impl::onRequest, self,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(impl->fd), MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeout, MHD_OPTION_CONNECTION_LIMIT, connectionLimit(),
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
