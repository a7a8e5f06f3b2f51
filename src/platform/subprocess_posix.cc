#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "platform/command_watchdog_posix.h"
#include "platform/spawn_posix.h"
#include "platform/subprocess.h"

namespace dravel {

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Output beyond the limit drops its oldest bytes; trimming in batches keeps
// the cost linear in the output size.
void appendTail(std::string& tail, const char* data, std::size_t n) {
  tail.append(data, n);
  if (tail.size() > 2 * kOutputTailLimit) tail.erase(0, tail.size() - kOutputTailLimit);
}

// Reads what the pipe holds now. Returns false at end of file or on error.
bool drain(int fd, std::string& tail) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      appendTail(tail, buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Moves a descriptor to 3 or above, so that dup2 onto 1 and 2 in the child
// never meets itself (which would keep its close-on-exec flag).
Error moveAboveStdio(Fd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::fromErrno("fcntl", errno);
  fd.reset(moved);
  return {};
}

using Clock = std::chrono::steady_clock;

// The process groups of the commands running now. A group stays here until
// its runner knows it is gone, so the stop can signal it.
struct RunningCommands {
  std::mutex mu;
  std::condition_variable changed;
  std::set<pid_t> groups;  // guarded by mu
  bool stopping = false;   // guarded by mu; set once, by the stop
};

RunningCommands& running() {
  // Never destroyed: runners may still be ending while the process exits.
  static auto* const r = new RunningCommands;
  return *r;
}

void unregisterGroup(pid_t group) {
  unwatchGroup(group);
  RunningCommands& r = running();
  {
    std::lock_guard lock(r.mu);
    r.groups.erase(group);
  }
  r.changed.notify_all();
}

bool stopping() {
  RunningCommands& r = running();
  std::lock_guard lock(r.mu);
  return r.stopping;
}

// Whether the child has ended, leaving it unreaped: while its zombie stays,
// its pid (the group's id) cannot be taken by another process.
bool leaderEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Milliseconds until `t` for poll(), at least 0; -1 for "no deadline".
int pollMillis(std::optional<Clock::time_point> t, Clock::time_point now) {
  if (!t) return -1;
  if (*t <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*t - now).count();
  return static_cast<int>(std::min<long long>(ms, 60 * 1000));
}

// Collects the child's output until it has exited, ending it at the time
// limit. A pidfd tells when the child itself ends, so a background grandchild
// that keeps the pipe open cannot hold the caller; without pidfds the child
// is looked at every few milliseconds. Returns when the grace time after a
// time limit's SIGTERM ends, if one was sent.
std::optional<Clock::time_point> superviseChild(pid_t pid, int readFd, const CommandLimits& limits,
                                                CommandResult& result) {
  // Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool pipeOpen = true;
  std::optional<Clock::time_point> termAt;
  if (limits.timeout.count() > 0) termAt = Clock::now() + limits.timeout;
  std::optional<Clock::time_point> killAt;
  std::optional<Clock::time_point> graceEnd;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (termAt && now >= *termAt) {
      ::kill(-pid, SIGTERM);
      result.timedOut = true;
      termAt.reset();
      killAt = now + limits.killGrace;
      graceEnd = killAt;
    }
    if (killAt && now >= *killAt) {
      ::kill(-pid, SIGKILL);
      killAt.reset();
    }
    int wait = pollMillis(termAt ? termAt : killAt, now);
    if (pidfd.get() < 0 && (wait < 0 || wait > 20)) wait = 20;
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {pipeOpen ? readFd : -1, POLLIN, 0}};
    const int r = ::poll(fds, 2, wait);
    if (r < 0 && errno != EINTR) return graceEnd;
    if (r > 0 && fds[1].revents != 0) pipeOpen = drain(readFd, result.outputTail);
    const bool ended = pidfd.get() >= 0 ? (r > 0 && fds[0].revents != 0) : leaderEnded(pid);
    if (ended) {
      // Everything the child wrote is in the pipe by now.
      if (pipeOpen) drain(readFd, result.outputTail);
      return graceEnd;
    }
  }
}

// After a time limit or at the stop, the shell may be gone while commands it
// started live on in its group: they get the rest of the grace time, then
// SIGKILL. REQUIRES: the leader has been reaped.
void finishGroup(pid_t group, Clock::time_point killAt) {
  while (::kill(-group, 0) == 0) {
    if (Clock::now() >= killAt) {
      ::kill(-group, SIGKILL);
      return;
    }
    ::usleep(20 * 1000);
  }
}

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : std::string("unknown");
}

}  // namespace

std::string CommandResult::describe() const {
  if (!startError.ok()) return startError.text();
  if (timedOut) {
    if (limit % std::chrono::seconds(1) != std::chrono::milliseconds(0)) {
      return fmt::format("timeout after {} ms", limit.count());
    }
    return fmt::format("timeout after {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  if (exited) return fmt::format("exit {}", exitStatus);
  return fmt::format("signal {} ({})", termSignal, signalName(termSignal));
}

CommandResult runShellCommand(const std::string& command, const CommandLimits& limits,
                              const CommandEnvironment& env) {
  return runShellCommand("sh", command, limits, env);
}

CommandResult runShellCommand(const std::string& shell, const std::string& command,
                              const CommandLimits& limits, const CommandEnvironment& env) {
  CommandResult result;
  result.limit = limits.timeout;

  // Close-on-exec from the start: a command started by another thread at
  // this moment must not inherit our pipe, or our read would never see EOF.
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    result.startError = Error::fromErrno("pipe", errno);
    return result;
  }
  Fd readEnd(p[0]);
  Fd writeEnd(p[1]);
  // The child's end must block: some programs treat EAGAIN on stdout as fatal.
  const int wflags = ::fcntl(writeEnd.get(), F_GETFL);
  if (wflags < 0 || ::fcntl(writeEnd.get(), F_SETFL, wflags & ~O_NONBLOCK) != 0) {
    result.startError = Error::fromErrno("fcntl", errno);
    return result;
  }
  if (Error e = moveAboveStdio(writeEnd); !e.ok()) {
    result.startError = e;
    return result;
  }

  SpawnRequest request;
  request.program = shell;
  request.argv = {shell, "-c", command};
  request.env = env;
  request.outputFd = writeEnd.get();
  // The thread that starts the command waits for it here, so it lives as
  // long as the command: the shell gets SIGTERM when the service dies.
  request.parentDeathSignal = true;
#ifdef DRAVEL_TEST_HOOKS
  // Commands that outlive a killed service, as a service without these
  // safeguards would leave them, for the tests of what a restart does.
  const bool orphans = std::getenv("DRAVEL_TEST_ORPHAN_COMMANDS") != nullptr;
  if (orphans) request.parentDeathSignal = false;
#else
  constexpr bool orphans = false;
#endif
  pid_t pid = -1;
  Error spawnErr;
  bool refused = false;
  {
    // Started and registered under one hold of the lock, so the stop either
    // sees the group or keeps it from starting.
    RunningCommands& r = running();
    std::lock_guard lock(r.mu);
    if (r.stopping) {
      refused = true;
    } else {
      spawnErr = spawnChild(request, &pid);
      if (spawnErr.ok()) r.groups.insert(pid);
    }
  }
  writeEnd.reset();
  if (refused) {
    result.startError = Error::msg("the service is stopping");
    return result;
  }
  if (!spawnErr.ok()) {
    result.startError = spawnErr;
    return result;
  }
  // Whatever the shell starts in its group ends too if the service dies.
  if (!orphans) watchGroup(pid);
  if (limits.started) limits.started(pid);

  const std::optional<Clock::time_point> graceEnd =
      superviseChild(pid, readEnd.get(), limits, result);
  if (result.outputTail.size() > kOutputTailLimit) {
    result.outputTail.erase(0, result.outputTail.size() - kOutputTailLimit);
  }

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  const int waitErr = errno;
  if (graceEnd) {
    finishGroup(pid, *graceEnd);
  } else if (stopping()) {
    // The stop sends SIGKILL itself at its own deadline; this only bounds the
    // wait.
    finishGroup(pid, Clock::now() + limits.killGrace);
  }
  unregisterGroup(pid);
  if (w < 0) {
    result.startError = Error::fromErrno("waitpid", waitErr);
    return result;
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  return result;
}

void terminateRunningCommands(std::chrono::milliseconds grace) {
  RunningCommands& r = running();
  std::unique_lock lock(r.mu);
  r.stopping = true;
  for (pid_t g : r.groups) ::kill(-g, SIGTERM);
  if (r.changed.wait_for(lock, grace, [&] { return r.groups.empty(); })) return;
  for (pid_t g : r.groups) ::kill(-g, SIGKILL);
  // SIGKILL cannot be refused; the runners only have to see it.
  r.changed.wait_for(lock, std::chrono::seconds(1), [&] { return r.groups.empty(); });
}

ShellGrammar shellGrammar() { return ShellGrammar::kPosixSh; }

std::string shellWord(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace dravel
