#include "http/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Connections take file descriptors that copies, scans and logs also need:
// the server may use half of the process's limit, within sane bounds.
unsigned int connectionLimit() {
  rlimit rl{};
  rlim_t soft = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    soft = rl.rlim_cur;
  } else if (rl.rlim_cur == RLIM_INFINITY) {
    soft = 65536;
  }
  return static_cast<unsigned int>(std::clamp<rlim_t>(soft / 2, 64, 16384));
}

std::string hostPort(const ListenAddress& a) {
  if (a.Host.find(':') != std::string::npos) {
    return "[" + a.Host + "]:" + a.Port;
  }
  return a.Host + ":" + a.Port;
}

// `*sysErr` gets the failing call's errno, or 0 when the socket itself could
// not be made (the family is missing) or on success.
Error bindAndListen(int family, const sockaddr* addr, socklen_t len, bool dualStack,
                    std::string_view what, int* fd, int* sysErr) {
  *sysErr = 0;
  const int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    const int err = errno;
    *sysErr = EAFNOSUPPORT;
    return Error::fromErrno("listen tcp " + std::string(what) + ": socket", err);
  }
  const int one = 1;
  // Lets a restarted service bind while old connections linger in TIME_WAIT;
  // a port someone is listening on still fails.
  (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    const int v6only = dualStack ? 0 : 1;
    (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(s, addr, len) != 0) {
    const int err = errno;
    *sysErr = err;
    ::close(s);
    return Error::fromErrno("listen tcp " + std::string(what) + ": bind", err);
  }
  if (::listen(s, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(s);
    return Error::fromErrno("listen tcp " + std::string(what) + ": listen", err);
  }
  *fd = s;
  return Error();
}

Error openListener(std::string_view listen, int* fd) {
  ListenAddress a;
  if (Error e = parseListen(listen, &a); !e.ok()) {
    return e;
  }
  const std::string what = listen.empty() ? ":80" : std::string(listen);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  if (a.Host.empty()) {
    // Every interface: one dual-stack IPv6 socket, or IPv4 where the system
    // has no IPv6.
    hints.ai_family = AF_INET6;
  }
  addrinfo* res = nullptr;
  const int rc =
      ::getaddrinfo(a.Host.empty() ? nullptr : a.Host.c_str(), a.Port.c_str(), &hints, &res);
  if (rc != 0 && a.Host.empty()) {
    hints.ai_family = AF_INET;
    res = nullptr;
    const int rc4 = ::getaddrinfo(nullptr, a.Port.c_str(), &hints, &res);
    if (rc4 != 0) {
      return Error::msg("listen tcp " + what + ": lookup " + hostPort(a) + ": " +
                        gai_strerror(rc4));
    }
  } else if (rc != 0) {
    return Error::msg("listen tcp " + what + ": lookup " + hostPort(a) + ": " + gai_strerror(rc));
  }
  // A host name may resolve to several addresses: listen on one, IPv4 first.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  int sysErr = 0;
  Error e = bindAndListen(pick->ai_family, pick->ai_addr, pick->ai_addrlen, a.Host.empty(), what,
                          fd, &sysErr);
  // A system without IPv6 still gets every IPv4 interface.
  if (!e.ok() && a.Host.empty() && pick->ai_family == AF_INET6 &&
      (sysErr == EAFNOSUPPORT || sysErr == EADDRNOTAVAIL)) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_port;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    e = bindAndListen(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, false, what, fd,
                      &sysErr);
  }
  ::freeaddrinfo(res);
  return e;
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

  HeaderDeadlines() : thread_([this] { run(); }) {}
  ~HeaderDeadlines() { stop(); }
  HeaderDeadlines(const HeaderDeadlines&) = delete;
  HeaderDeadlines& operator=(const HeaderDeadlines&) = delete;

  // A connection opened: its first header is due. Entries live until
  // closed(), which the server calls before it closes the socket, so a
  // descriptor is never shut down once it may belong to someone else.
  void opened(MHD_Connection* conn, int fd) {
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
    int fd;
    Clock::time_point due;
    bool waiting;  // for a request header
  };

  static Clock::time_point dueFromNow() {
    return Clock::now() + std::chrono::seconds(kHeaderDeadlineSeconds);
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, kDeadlineTick, [this] { return stopping_; })) {
      const Clock::time_point now = Clock::now();
      for (auto& entry : open_) {
        Entry& e = entry.second;
        if (e.waiting && e.due <= now) {
          // The server sees the end of the stream and closes the connection
          // on its own thread.
          ::shutdown(e.fd, SHUT_RDWR);
          e.waiting = false;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                            // guarded by mu_
  std::unordered_map<MHD_Connection*, Entry> open_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

struct StatusServer::Impl {
  Handler handler;
  MHD_Daemon* daemon = nullptr;
  int fd = -1;  // the listening socket; the daemon's once it runs
  int port = 0;
  HeaderDeadlines deadlines;

  static void onConnection(void* cls, MHD_Connection* conn, void** /*socketContext*/,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) self->deadlines.opened(conn, info->connect_fd);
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
                          std::unique_ptr<StatusServer>* out) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  if (Error e = openListener(listen, &impl->fd); !e.ok()) {
    return e;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    impl->port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  Impl* self = impl.get();
  impl->daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &Impl::onRequest, self,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(impl->fd), MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeout, MHD_OPTION_CONNECTION_LIMIT, connectionLimit(),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerClientConnections, MHD_OPTION_NOTIFY_CONNECTION,
      &Impl::onConnection, self, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, self, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::onCompleted, self, MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    // The daemon may or may not have closed the socket on its way out.
    if (::fcntl(impl->fd, F_GETFD) != -1) {
      ::close(impl->fd);
    }
    const std::string what = listen.empty() ? ":80" : std::string(listen);
    return Error::msg("listen tcp " + what + ": the HTTP server could not be started");
  }
  out->reset(new StatusServer(std::move(impl)));
  return Error();
}

}  // namespace dravel
