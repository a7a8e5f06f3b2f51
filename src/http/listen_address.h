// The `listen` setting: "host:port", ":port", "[v6addr]:port", or empty for
// port 80 on every interface.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dravel {

struct ListenAddress {
  std::string Host;  // empty: every interface
  std::string Port;  // decimal number or service name; never empty
};

// Splits the setting into host and port. An empty setting gives port 80 on
// every interface; an empty port ("host:") gives port 0, any free port.
Error parseListen(std::string_view listen, ListenAddress* out);

}  // namespace dravel
