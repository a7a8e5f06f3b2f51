// The status server's watch over its connections, so that slow clients
// cannot hold every slot it has:
//  - a connection whose request header has not arrived by its deadline (of
//    connecting, or of the end of its previous request) is closed; the
//    server's own time limit counts idle time only, so a client sending a
//    header line now and then would otherwise keep its connection for ever;
//  - at most `unfinished` connections may be waiting for their header: a
//    new one beyond that closes the one that has waited longest, so the
//    remaining slots stay for clients that send their header promptly and
//    a newcomer always gets in;
//  - each client network (see clientNetwork) may hold `perNetwork`
//    connections at once.
// Connections are closed by shutting their socket down; the server sees the
// end of the stream and closes them on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/connection_counters.h"
#include "platform/net.h"

namespace dravel {

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock deadlines are read from; called under the guard's lock.
  using Now = std::function<Clock::time_point()>;
  // Ends a connection; called under the guard's lock.
  using Shut = std::function<void(NetSocket)>;
  // The server's handle of a connection.
  using Id = const void*;

  struct Limits {
    unsigned int unfinished;  // at least 1
    unsigned int perNetwork;
    std::chrono::seconds headerDeadline;
  };

  // Starts the thread that checks deadlines every `tick`. `now` null: the
  // steady clock; `shut` null: shutdownSocket. Every connection closed or
  // refused is counted in `counters` (null: nowhere), which must outlive
  // the guard.
  ConnectionGuard(Limits limits, Now now, ConnectionCounters* counters, Shut shut = nullptr,
                  std::chrono::milliseconds tick = std::chrono::milliseconds(250));
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Whether a connection from `network` may be accepted now.
  bool admits(const std::string& network) const;

  // A connection opened: its first header is due. Entries live until
  // closed(), which the server calls before it closes the socket, so a
  // descriptor is never shut down once it may belong to someone else.
  void opened(Id conn, NetSocket fd, const std::string& network);
  void closed(Id conn);
  // The header arrived.
  void disarm(Id conn);
  // A request finished on a kept-alive connection: the next header is due.
  void rearm(Id conn);

  // Closes the connections whose deadline has passed; the thread calls it
  // at every tick.
  void closeOverdue();

  // Ends the thread; no connection is shut down afterwards.
  void stop();

 private:
  struct Entry {
    NetSocket fd;
    std::string network;
    Clock::time_point due;
    std::uint64_t waiting;  // its place in waiting_; 0 once its header is in
  };

  void arm(Id conn, Entry* e);                               // needs mu_
  void unarm(Entry* e);                                      // needs mu_
  void shut(Entry* e, Counter ConnectionCounters::*reason);  // needs mu_
  void run();

  const Limits limits_;
  const Now now_;
  ConnectionCounters* const counters_;
  const Shut shut_;
  const std::chrono::milliseconds tick_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;               // guarded by mu_
  std::unordered_map<Id, Entry> open_;  // guarded by mu_
  // Connections waiting for a header, the longest waiting first (and so
  // the earliest due).
  std::map<std::uint64_t, Id> waiting_;                       // guarded by mu_
  std::uint64_t nextPlace_ = 1;                               // guarded by mu_
  std::unordered_map<std::string, unsigned int> perNetwork_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace dravel
