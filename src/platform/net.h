// TCP sockets for the status page's listener and the SSH connections. A
// socket is the system's own handle widened to 64 bits (a descriptor on
// Linux, a SOCKET on Windows); kNoSocket is none. Windows' socket library
// is started on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct sockaddr;

namespace dravel {

// The address bytes of an IPv4 (4) or IPv6 (16) socket address, in network
// order, viewed in place; empty for any other family or none.
std::string_view addressBytesOf(const sockaddr* addr);

using NetSocket = std::int64_t;
inline constexpr NetSocket kNoSocket = -1;

// A listening, non-blocking socket for `host` (empty: every interface, one
// dual-stack IPv6 socket or IPv4 where the system has no IPv6) and `port`
// (a number or a service name). `what` names the address in errors
// ("listen tcp <what>: bind: Address already in use"); `hostPort` names the
// address looked up ("listen tcp <what>: lookup <hostPort>: ...").
Error listenTcp(const std::string& host, const std::string& port, std::string_view what,
                std::string_view hostPort, NetSocket* out);

// The local port a socket is bound to; 0 when it cannot be had.
int boundPort(NetSocket s);

struct TcpConnection {
  NetSocket fd = kNoSocket;  // connected blocking socket with TCP_NODELAY; the caller closes it
  int port = 0;              // the numeric port that was dialled
};

// Resolves `host` (no brackets) and `port` (a number or a service name) and
// connects to the first address that accepts, giving each attempt at most
// `limit`. On failure `out` is left untouched.
Error connectTcp(const std::string& host, const std::string& port, std::chrono::milliseconds limit,
                 TcpConnection* out);

void closeSocket(NetSocket s);

// Whether `s` is still an open socket of this process.
bool socketIsOpen(NetSocket s);

// Ends both directions of a connection; the peer and our own readers see
// the end of the stream.
void shutdownSocket(NetSocket s);

// How many connections a server may hold open at once: half the process's
// descriptor limit, within 64..16384.
unsigned int connectionLimit();

// Connections a server may still hold, past connectionLimit(), that were
// shut down here but whose end its loop has not yet seen: none where a
// shutdown wakes the socket's readers.
unsigned int lingeringConnections();

}  // namespace dravel
