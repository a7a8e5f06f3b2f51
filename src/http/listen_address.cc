/*
 * Splits a listen setting at its last colon and refuses forms whose host or port would be
 * ambiguous. Brackets decide how the host is read: inside them colons belong to the address,
 * outside them a second colon is an error. The output is written only on success.
 */
#include "http/listen_address.h"

#include <string>

namespace dravel {
namespace {

Error addrError(std::string_view listen, std::string_view why) {
  return Error::msg("listen tcp " + std::string(listen) + ": address " + std::string(listen) +
                    ": " + std::string(why));
}

}  // namespace

Error parseListen(std::string_view listen, ListenAddress* out) {
  if (listen.empty()) {
    *out = ListenAddress{"", "80"};
    return Error();
  }
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) {
    return addrError(listen, "missing port in address");
  }
  std::string_view host;
  if (listen.front() == '[') {
    const std::size_t close = listen.find(']');
    if (close == std::string_view::npos) {
      return addrError(listen, "missing ']' in address");
    }
    // Tested before the comparison with the last colon, which for "[::1]" lies inside the
    // brackets; it also guarantees that a character follows ']' for the message below.
    if (close + 1 == listen.size()) {
      return addrError(listen, "missing port in address");
    }
    if (close + 1 != colon) {
      // Something between ']' and the last colon: either "[a]:b:c" or "[a]x:b".
      return addrError(listen, listen[close + 1] == ':' ? "too many colons in address"
                                                        : "missing port in address");
    }
    // In "[::1]:8080" the bracket closes at 4 and the colon is at 5, so three characters from 1
    // give "::1".
    host = listen.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return addrError(listen, "unexpected '[' in address");
    }
  } else {
    host = listen.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return addrError(listen, "too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return addrError(listen, "unexpected '[' or ']' in address");
    }
  }
  std::string_view port = listen.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return addrError(listen, "unexpected ']' in address");
  }
  // Names such as "http" pass through unchanged. The length test comes first and keeps std::stoi
  // to five digits, which cannot overflow.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
    // Numeric ports are checked here: the resolver would wrap large ones.
    if (port.size() > 5 || std::stoi(std::string(port)) > 65535) {
      return Error::msg("listen tcp " + std::string(listen) + ": invalid port " +
                        std::string(port));
    }
  }
  *out = ListenAddress{std::string(host), port.empty() ? "0" : std::string(port)};
  return Error();
}

}  // namespace dravel
