// The one part of the socket layer both systems share: the address bytes of
// a socket address. Only the headers differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/net.h"

namespace dravel {

std::string_view addressBytesOf(const sockaddr* addr) {
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return {reinterpret_cast<const char*>(&in->sin_addr), 4};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return {reinterpret_cast<const char*>(&in6->sin6_addr), 16};
  }
  return {};
}

}  // namespace dravel
