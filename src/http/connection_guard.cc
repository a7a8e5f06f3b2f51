/*
 * Keeps each open connection in open_ and, while its header is due, also in waiting_ under a
 * rising place number. Arming hands out the next place and a deadline; shutting a socket gives the
 * place up but leaves the entry and its network's count until closed(). The public calls and the
 * thread in run() share this state under mu_.
 */
#include "http/connection_guard.h"

#include <algorithm>
#include <utility>

namespace dravel {

// With a limit of 0, opened() would evict the very newcomer it had just armed, so the limit is
// raised to 1.
ConnectionGuard::ConnectionGuard(Limits limits, Now now, ConnectionCounters* counters, Shut shut,
                                 std::chrono::milliseconds tick)
    : limits_{std::max(limits.unfinished, 1u), limits.perNetwork, limits.headerDeadline},
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      counters_(counters),
      shut_(shut ? std::move(shut) : [](NetSocket fd) { shutdownSocket(fd); }),
      tick_(tick),
      thread_([this] { run(); }) {}

ConnectionGuard::~ConnectionGuard() { stop(); }

bool ConnectionGuard::admits(const std::string& network) const {
  std::lock_guard lock(mu_);
  const auto it = perNetwork_.find(network);
  if (it == perNetwork_.end() || it->second < limits_.perNetwork) return true;
  if (counters_ != nullptr) counters_->refused.add();
  return false;
}

void ConnectionGuard::opened(Id conn, NetSocket fd, const std::string& network) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = open_.try_emplace(conn, Entry{fd, network, {}, 0});
  if (!fresh) return;
  ++perNetwork_[network];
  arm(conn, &it->second);
  // Make room by the one that has waited longest: a newcomer's header is
  // still to come, and a prompt client's arrives before anyone can push
  // it out.
  while (waiting_.size() > limits_.unfinished && !stopping_) {
    // May run more than once, because rearm() evicts nobody: with a limit of 3 and 4 waiting, a
    // newcomer makes 5 and two go.
    shut(&open_.at(waiting_.begin()->second), &ConnectionCounters::evicted);
  }
}

void ConnectionGuard::closed(Id conn) {
  std::lock_guard lock(mu_);
  const auto it = open_.find(conn);
  if (it == open_.end()) return;
  unarm(&it->second);
  if (const auto n = perNetwork_.find(it->second.network); n != perNetwork_.end()) {
    if (--n->second == 0) perNetwork_.erase(n);
  }
  open_.erase(it);
}

void ConnectionGuard::disarm(Id conn) {
  std::lock_guard lock(mu_);
  if (const auto it = open_.find(conn); it != open_.end()) unarm(&it->second);
}

void ConnectionGuard::rearm(Id conn) {
  std::lock_guard lock(mu_);
  if (const auto it = open_.find(conn); it != open_.end()) {
    unarm(&it->second);
    arm(conn, &it->second);
  }
}

void ConnectionGuard::closeOverdue() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  const Clock::time_point now = now_();
  while (!waiting_.empty()) {
    Entry& e = open_.at(waiting_.begin()->second);
    // Places and deadlines rise together, so once one entry is not yet due, none behind it is.
    if (e.due > now) break;
    shut(&e, &ConnectionCounters::overdue);
  }
}

void ConnectionGuard::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // mu_ must be free by now: run() needs it to see stopping_ and return.
  thread_.join();
}

void ConnectionGuard::arm(Id conn, Entry* e) {
  e->due = now_() + limits_.headerDeadline;
  e->waiting = nextPlace_++;
  waiting_.emplace(e->waiting, conn);
}

void ConnectionGuard::unarm(Entry* e) {
  if (e->waiting == 0) return;
  waiting_.erase(e->waiting);
  e->waiting = 0;
}

void ConnectionGuard::shut(Entry* e, Counter ConnectionCounters::*reason) {
  // Gives up its place first, so the loops over waiting_ move on and no later tick shuts it again.
  unarm(e);
  shut_(e->fd);
  if (counters_ != nullptr) (counters_->*reason).add();
}

void ConnectionGuard::run() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, tick_, [this] { return stopping_; })) {
    // closeOverdue() locks mu_ itself, and one thread cannot take a std::mutex twice.
    lock.unlock();
    closeOverdue();
    lock.lock();
  }
}

}  // namespace dravel
