// The Windows headers in the order they require, which sorting would undo.
// clang-format off
// Winsock before the rest of the Windows headers, as it requires.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
// clang-format on

#include "platform/net.h"
#include "platform/win32.h"

namespace dravel {
namespace {

// Winsock is started once, on first use, and left running until exit.
void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// The Linux build's texts for the errors both systems share, so logs and
// errors read the same on both; the system's own message for the rest.
Error socketError(std::string_view context, int code) {
  const char* text = nullptr;
  switch (code) {
    case WSAEADDRINUSE:
      text = "Address already in use";
      break;
    case WSAEADDRNOTAVAIL:
      text = "Cannot assign requested address";
      break;
    case WSAEACCES:
      text = "Permission denied";
      break;
    case WSAECONNREFUSED:
      text = "Connection refused";
      break;
    case WSAETIMEDOUT:
      text = "Connection timed out";
      break;
    case WSAENETUNREACH:
      text = "Network is unreachable";
      break;
    case WSAEHOSTUNREACH:
      text = "No route to host";
      break;
    case WSAEAFNOSUPPORT:
      text = "Address family not supported by protocol";
      break;
    default:
      return win32::fromCode(context, static_cast<std::uint32_t>(code));
  }
  return Error::msg(std::string(context) + ": " + text);
}

// `*sysErr` gets the failing call's error code, or 0 when the socket itself
// could not be made (the family is missing) or on success.
Error bindAndListen(int family, const sockaddr* addr, int len, bool dualStack,
                    std::string_view what, NetSocket* fd, int* sysErr) {
  *sysErr = 0;
  const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    const int err = ::WSAGetLastError();
    *sysErr = WSAEAFNOSUPPORT;
    return socketError("listen tcp " + std::string(what) + ": socket", err);
  }
  // Windows' SO_REUSEADDR would let another program take a port in use;
  // exclusive use is what Linux gives by default.
  const int one = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                     sizeof one);
  if (family == AF_INET6) {
    const int v6only = dualStack ? 0 : 1;
    (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only),
                       sizeof v6only);
  }
  if (::bind(s, addr, len) != 0) {
    const int err = ::WSAGetLastError();
    *sysErr = err;
    ::closesocket(s);
    return socketError("listen tcp " + std::string(what) + ": bind", err);
  }
  if (::listen(s, SOMAXCONN) != 0) {
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    return socketError("listen tcp " + std::string(what) + ": listen", err);
  }
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  *fd = static_cast<NetSocket>(s);
  return Error();
}

int portOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return 0;
}

std::string numericHost(const sockaddr* sa, int len) {
  char buf[NI_MAXHOST];
  if (::getnameinfo(sa, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return buf;
}

// One non-blocking connect bounded by `limit`; returns the connected socket
// (blocking again) or INVALID_SOCKET with `err` set.
SOCKET connectOne(const addrinfo* ai, std::chrono::milliseconds limit, int* err) {
  const SOCKET fd = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) {
    *err = ::WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long mode = 1;
  ::ioctlsocket(fd, FIONBIO, &mode);
  if (::connect(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    const int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
      *err = code;
      ::closesocket(fd);
      return INVALID_SOCKET;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *err = WSAETIMEDOUT;
        ::closesocket(fd);
        return INVALID_SOCKET;
      }
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(fd, &writable);
      FD_SET(fd, &failed);
      timeval tv{static_cast<long>(left.count() / 1000),
                 static_cast<long>(left.count() % 1000 * 1000)};
      const int n = ::select(0, nullptr, &writable, &failed, &tv);
      if (n == SOCKET_ERROR) {
        *err = ::WSAGetLastError();
        ::closesocket(fd);
        return INVALID_SOCKET;
      }
      if (n > 0) break;
    }
    int soErr = 0;
    int soLen = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &soLen) != 0)
      soErr = ::WSAGetLastError();
    if (soErr != 0) {
      *err = soErr;
      ::closesocket(fd);
      return INVALID_SOCKET;
    }
  }
  mode = 0;
  if (::ioctlsocket(fd, FIONBIO, &mode) != 0) {
    *err = ::WSAGetLastError();
    ::closesocket(fd);
    return INVALID_SOCKET;
  }
  // The SSH layer sends many small packets (acks, window adjustments);
  // Nagle's algorithm would hold each of them back for a round trip.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return fd;
}

}  // namespace

Error listenTcp(const std::string& host, const std::string& port, std::string_view whatText,
                std::string_view hostPort, NetSocket* out) {
  startWinsock();
  const std::string what(whatText);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    res = nullptr;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return socketError("listen tcp " + what + ": lookup " + std::string(hostPort), rc);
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
  Error e = bindAndListen(pick->ai_family, pick->ai_addr, static_cast<int>(pick->ai_addrlen),
                          host.empty(), what, out, &sysErr);
  // A system without IPv6 still gets every IPv4 interface.
  if (!e.ok() && host.empty() && pick->ai_family == AF_INET6 &&
      (sysErr == WSAEAFNOSUPPORT || sysErr == WSAEADDRNOTAVAIL)) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_port;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    e = bindAndListen(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4, false, what, out,
                      &sysErr);
  }
  ::freeaddrinfo(res);
  return e;
}

int boundPort(NetSocket s) {
  sockaddr_storage bound{};
  int len = sizeof bound;
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return 0;
  return portOf(reinterpret_cast<const sockaddr*>(&bound));
}

Error connectTcp(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                 TcpConnection* out) {
  startWinsock();
  if (port.empty()) return Error::msg("missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return socketError(fmt::format("lookup {} port {}", host, port), gai);
  std::string lastError = "no address";
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int err = 0;
    const SOCKET fd = connectOne(ai, limit, &err);
    if (fd != INVALID_SOCKET) {
      out->fd = static_cast<NetSocket>(fd);
      out->port = portOf(ai->ai_addr);
      ::freeaddrinfo(list);
      return Error();
    }
    lastError = socketError(fmt::format("connect {} port {}",
                                        numericHost(ai->ai_addr, static_cast<int>(ai->ai_addrlen)),
                                        portOf(ai->ai_addr)),
                            err)
                    .text();
  }
  ::freeaddrinfo(list);
  return Error::msg(lastError);
}

void closeSocket(NetSocket s) {
  if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

bool socketIsOpen(NetSocket s) {
  if (s == kNoSocket) return false;
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                      &len) == 0;
}

void shutdownSocket(NetSocket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }

// Windows counts no descriptors against a limit; the server's own socket
// sets (select() where it cannot poll) bound what it can watch.
unsigned int connectionLimit() { return 1024; }

// A socket shut down by its own side is never reported readable again (so
// Wine has it), and the server's loop sees its end only when the
// connection's idle time runs out: room for the three quarters of the
// slots that may be waiting, so that evicting them never fills the server
// and a newcomer is still accepted. Within the server's socket sets
// (2,048).
unsigned int lingeringConnections() { return 768; }

}  // namespace dravel
