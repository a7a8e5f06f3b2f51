/*
 * Makes listening and connected TCP sockets on POSIX systems and answers questions about them.
 * Both directions resolve names with getaddrinfo and free its list once a socket is made or has
 * failed. Listening picks one address and passes it to bindAndListen, while connecting tries the
 * addresses in turn through connectOne. A listener is handed back non-blocking, a connected socket
 * blocking, and both are close-on-exec. Failures come back as an Error whose text names the step
 * that failed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/net.h"

namespace dravel {
namespace {

// `*sysErr` gets the failing call's errno, or 0 when the socket itself could
// not be made (the family is missing) or on success.
Error bindAndListen(int family, const sockaddr* addr, socklen_t len, bool dualStack,
                    std::string_view what, int* fd, int* sysErr) {
  *sysErr = 0;
  // SOCK_CLOEXEC is set as the socket is made, so a command started by another thread at that
  // moment cannot inherit the listener.
  const int s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    // Building the message may change errno, so it is saved first. `*sysErr` becomes EAFNOSUPPORT
    // whatever the cause, which is what sends listenTcp to its IPv4 retry; the text keeps the real
    // cause.
    const int err = errno;
    *sysErr = EAFNOSUPPORT;
    return Error::fromErrno("listen tcp " + std::string(what) + ": socket", err);
  }
  const int one = 1;
  // Lets a restarted service bind while old connections linger in TIME_WAIT;
  // a port someone is listening on still fails.
  (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    // Set explicitly either way, because the default is a system setting. With 0 the socket also
    // takes IPv4 clients, as mapped IPv6 addresses.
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
    // `*sysErr` stays 0 here, so a failed listen is not retried over IPv4.
    const int err = errno;
    ::close(s);
    return Error::fromErrno("listen tcp " + std::string(what) + ": listen", err);
  }
  *fd = s;
  return Error();
}

int portOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// NI_NUMERICHOST keeps this from asking a name server, so building an error text does not wait on
// the network.
std::string numericHost(const sockaddr* sa, socklen_t len) {
  char buf[NI_MAXHOST];
  if (getnameinfo(sa, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return buf;
}

// One non-blocking connect bounded by `limit`; returns the connected socket
// (blocking again) or -1 with `err` set.
int connectOne(const addrinfo* ai, std::chrono::milliseconds limit, int* err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // EINPROGRESS means the handshake is under way; another errno ends the attempt at once.
    if (errno != EINPROGRESS) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    // The deadline is fixed once, so polls interrupted by signals do not extend the limit. The
    // steady clock keeps changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Whole milliseconds are counted, so 0.4 ms left is already a timeout. A poll that returns 0
      // comes back here too and ends as ETIMEDOUT, or polls again for what is left.
      if (left.count() <= 0) {
        *err = ETIMEDOUT;
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *err = errno;
        ::close(fd);
        return -1;
      }
      if (n > 0) break;
    }
    // poll also wakes for a refused or failed connect; only SO_ERROR tells that from success.
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
    if (soErr != 0) {
      *err = soErr;
      ::close(fd);
      return -1;
    }
  }
  // Clears O_NONBLOCK alone and keeps the other status flags.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  // The SSH layer sends many small packets (acks, window adjustments);
  // Nagle's algorithm would hold each of them back for a round trip.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Error listenTcp(const std::string& host, const std::string& port, std::string_view whatText,
                std::string_view hostPortText, NetSocket* out) {
  const std::string what(whatText);
  const std::string hostPort(hostPortText);
  int listener = -1;
  int* fd = &listener;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  if (host.empty()) {
    // Every interface: one dual-stack IPv6 socket, or IPv4 where the system
    // has no IPv6.
    hints.ai_family = AF_INET6;
  }
  addrinfo* res = nullptr;
  // A null host with AI_PASSIVE yields the wildcard address; a null host without that flag would
  // yield loopback.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    res = nullptr;
    const int rc4 = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    if (rc4 != 0) {
      return Error::msg("listen tcp " + what + ": lookup " + hostPort + ": " + gai_strerror(rc4));
    }
  } else if (rc != 0) {
    return Error::msg("listen tcp " + what + ": lookup " + hostPort + ": " + gai_strerror(rc));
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
  Error e = bindAndListen(pick->ai_family, pick->ai_addr, pick->ai_addrlen, host.empty(), what, fd,
                          &sysErr);
  // A system without IPv6 still gets every IPv4 interface.
  if (!e.ok() && host.empty() && pick->ai_family == AF_INET6 &&
      (sysErr == EAFNOSUPPORT || sysErr == EADDRNOTAVAIL)) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // Both fields are in network byte order, so the port is copied without conversion.
    v4.sin_port = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_port;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    e = bindAndListen(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, false, what, fd,
                      &sysErr);
  }
  ::freeaddrinfo(res);
  // `*out` is written only on success; after a failure the caller's value is unchanged.
  if (e.ok()) *out = listener;
  return e;
}

// Gives the port the kernel chose when port 0 was asked for, and 0 when the socket cannot be
// queried.
int boundPort(NetSocket s) {
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

Error connectTcp(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                 TcpConnection* out) {
  if (port.empty()) return Error::msg("missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    if (gai == EAI_SYSTEM) return Error::fromErrno(fmt::format("lookup {}", host), errno);
    return Error::msg(fmt::format("lookup {} port {}: {}", host, port, ::gai_strerror(gai)));
  }
  std::string lastError = "no address";
  // The limit holds for each address, not for the whole call: three silent addresses at 10 s each
  // can take 30 s, besides the lookup. Only the last address's failure is reported.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int err = 0;
    const int fd = connectOne(ai, limit, &err);
    if (fd >= 0) {
      out->fd = fd;
      out->port = portOf(ai->ai_addr);
      ::freeaddrinfo(list);
      return Error();
    }
    lastError =
        Error::fromErrno(fmt::format("connect {} port {}", numericHost(ai->ai_addr, ai->ai_addrlen),
                                     portOf(ai->ai_addr)),
                         err)
            .text();
  }
  ::freeaddrinfo(list);
  return Error::msg(lastError);
}

void closeSocket(NetSocket s) {
  if (s >= 0) ::close(static_cast<int>(s));
}

// Tells only that the number names an open descriptor, not that the peer is still connected.
bool socketIsOpen(NetSocket s) { return s >= 0 && ::fcntl(static_cast<int>(s), F_GETFD) != -1; }

// Ends both directions but keeps the descriptor, so closeSocket is still needed afterwards.
void shutdownSocket(NetSocket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

// Connections take file descriptors that copies, scans and logs also need:
// the server may use half of the process's limit, within sane bounds.
unsigned int connectionLimit() {
  rlimit rl{};
  // Stays in force when getrlimit fails, giving 512 connections. A soft limit of 100 halves to 50
  // and is raised to 64; an unlimited one counts as 65536, halves to 32768 and is cut to 16384.
  rlim_t soft = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    soft = rl.rlim_cur;
  } else if (rl.rlim_cur == RLIM_INFINITY) {
    soft = 65536;
  }
  return static_cast<unsigned int>(std::clamp<rlim_t>(soft / 2, 64, 16384));
}

// Linux reports a socket shut down by its own side as readable, so no slots are set aside for ones
// waiting to be noticed.
unsigned int lingeringConnections() { return 0; }

}  // namespace dravel
