// Opening the TCP connection an SSH session runs over.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace dravel {

struct TcpConnection {
  int fd = -1;   // connected blocking socket with TCP_NODELAY; the caller closes it
  int port = 0;  // the numeric port that was dialled
};

// Resolves `host` (no brackets) and `port` (a number or a service name) and
// connects to the first address that accepts, giving each attempt at most
// `limit`. On failure `out` is left untouched.
Error connectTcp(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                 TcpConnection* out);

}  // namespace dravel
