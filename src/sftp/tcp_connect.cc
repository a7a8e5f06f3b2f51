/*
 * Resolves a host and port and tries the resulting addresses in list order until one connects,
 * handing back a socket that is blocking again. Each address gets a fresh non-blocking socket, so
 * that poll can bound the wait, and that socket is closed on every failing path before the next
 * address is tried. The limit applies per address: three silent addresses with a limit of 5 s take
 * about 15 s, plus the lookup. When none connects, the caller sees the error of the last one only.
 */
#include "sftp/tcp_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace dravel {

namespace {

int portOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

// NI_NUMERICHOST keeps this from doing a reverse DNS lookup, so building an error message cannot
// stall on a name server.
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
    if (errno != EINPROGRESS) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    // Fixed once on the steady clock, so neither a signal that restarts poll nor a change of the
    // wall clock stretches the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The cast truncates, so less than 1 ms left counts as expired. The check below also keeps a
      // negative value from poll, which would wait forever on it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
    // POLLOUT says only that the attempt has ended. Whether it succeeded is in SO_ERROR, for
    // example ECONNREFUSED after a reset.
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
    if (soErr != 0) {
      *err = soErr;
      ::close(fd);
      return -1;
    }
  }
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
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int err = 0;
    int fd = connectOne(ai, limit, &err);
    if (fd >= 0) {
      out->fd = fd;
      out->port = portOf(ai->ai_addr);
      ::freeaddrinfo(list);
      return Error();
    }
    lastError = Error::fromErrno(fmt::format("connect {} port {}", numericHost(ai->ai_addr, ai->ai_addrlen),
                                             portOf(ai->ai_addr)),
                                 err)
                    .text();
  }
  ::freeaddrinfo(list);
  return Error::msg(lastError);
}

}  // namespace dravel
