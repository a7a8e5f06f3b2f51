/*
 * Checks the notifications against a real local datagram socket and the watchdog interval against
 * environment values. One test binds a socket, points NOTIFY_SOCKET at it, then makes each call
 * and reads back the message it sent. The other sets the two watchdog variables case by case and
 * compares the interval returned. Both change the process-wide environment through scoped objects,
 * so one case leaves nothing behind for the next.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/service_notify.h"

namespace dravel {
namespace {

// Sets an environment variable for the lifetime of the object, or removes it
// (value null), and puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not copied: the name must outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// A datagram socket in the abstract namespace, standing in for systemd's.
class NotifySocket {
 public:
  NotifySocket() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    name_ = "dravel-notify-test-" + std::to_string(::getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    // In the abstract namespace every byte within the length belongs to the name. Passing sizeof
    // addr would bind a name padded with zeros, which address() would not reach.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  // The value of NOTIFY_SOCKET that names it.
  std::string address() const { return "@" + name_; }

  // The next message, or nothing within a generous deadline.
  std::optional<std::string> receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string name_;
};

TEST(ServiceNotify, SendsEachStateToTheManagersSocket) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  // Declared after the socket, so the variable is restored before the socket closes.
  ScopedEnv socket("NOTIFY_SOCKET", manager.address().c_str());
  struct Case {
    void (*send)();
    const char* expected;
  };
  const Case cases[] = {
      {notifyReady, "READY=1"},
      {notifyWatchdog, "WATCHDOG=1"},
      {[] { notifyStatus("Last pass 12:00:05: 2 groups,\n3 files"); },
       "STATUS=Last pass 12:00:05: 2 groups, 3 files"},
      {notifyStopping, "STOPPING=1"},
  };
  for (const Case& c : cases) {
    // The kernel queues the datagram, so one thread can send and then receive. Reading before the
    // next send pairs each message with its case.
    c.send();
    EXPECT_EQ(manager.receive().value_or("<nothing>"), c.expected);
  }
}

TEST(ServiceNotify, WatchdogIntervalIsHalfTheManagersTimeoutForThisProcess) {
  // Must outlive the cases, which keep pointers into it.
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> expected;
  };
  const Case cases[] = {
      {"20000000", self.c_str(), std::chrono::microseconds(10000000)},
      {"20000000", nullptr, std::chrono::microseconds(10000000)},  // no PID: ours
      {"20000000", "1", std::nullopt},                             // meant for another process
      {nullptr, self.c_str(), std::nullopt},
      {"0", self.c_str(), std::nullopt},
      {"not a number", self.c_str(), std::nullopt},
  };
  for (const Case& c : cases) {
    // A null value removes an inherited variable too, so a run under a real watchdog gives the
    // same results.
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(watchdogInterval(), c.expected)
        << (c.usec ? c.usec : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
}

}  // namespace
}  // namespace dravel
