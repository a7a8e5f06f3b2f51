// The network a client address belongs to, for the status server's cap on
// connections per network: one client with many addresses (a host given a
// block, a crowd behind one provider) is bounded like one with a single
// address.
#pragma once

#include <string>
#include <string_view>

struct sockaddr;

namespace dravel {

// "a.b.c.0/24" for an IPv4 address (an IPv4-mapped IPv6 one too) and
// "h:h:h:h::/64" for IPv6, from the address's bytes in network order (4 or
// 16 of them); empty for any other length.
std::string clientNetwork(std::string_view address);

// The same for a socket address the server was handed; empty for a family
// other than IPv4 and IPv6.
std::string clientNetworkOf(const sockaddr* addr);

}  // namespace dravel
