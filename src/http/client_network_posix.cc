/*
 * Picks the raw address out of a socket address by its family and hands the bytes to
 * clientNetwork, which does the formatting.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "http/client_network.h"

namespace dravel {

std::string clientNetworkOf(const sockaddr* addr) {
  if (addr == nullptr) return "";
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    // sin_addr is already in network order, as clientNetwork expects, so no byte swapping here.
    return clientNetwork({reinterpret_cast<const char*>(&in->sin_addr), 4});
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return clientNetwork({reinterpret_cast<const char*>(&in6->sin6_addr), 16});
  }
  return "";
}

}  // namespace dravel
