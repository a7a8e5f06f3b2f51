/*
 * Turns raw address bytes into the text of their network, choosing the form by length alone: 4
 * bytes give a /24 and 16 give a /64, unless the mapped prefix sends the last 4 down the IPv4
 * path.
 */
#include "http/client_network.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/net.h"

namespace dravel {
namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Goes through unsigned char so that a byte such as 0xc0 gives 192 even where char is signed.
unsigned int byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

std::string v4Network(std::string_view a) {
  return fmt::format("{}.{}.{}.0/24", byteAt(a, 0), byteAt(a, 1), byteAt(a, 2));
}

}  // namespace

std::string clientNetwork(std::string_view address) {
  if (address.size() == 4) return v4Network(address);
  if (address.size() != 16) return "";
  // A dual-stack listener sees IPv4 clients as mapped addresses.
  if (std::memcmp(address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    return v4Network(address.substr(12));
  }
  std::string out;
  for (std::size_t i = 0; i < 8; i += 2) {
    out += fmt::format("{:x}:", byteAt(address, i) << 8 | byteAt(address, i + 1));
  }
  // Each group already ends in a colon, so "2001:db8:1:2:" plus ":/64" gives "2001:db8:1:2::/64".
  return out + ":/64";
}

std::string clientNetworkOf(const sockaddr* addr) {
  const std::string_view bytes = addressBytesOf(addr);
  return bytes.empty() ? std::string() : clientNetwork(bytes);
}

}  // namespace dravel
