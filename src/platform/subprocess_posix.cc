#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

extern char** environ;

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

// Collects the child's output until it has exited. A pidfd tells when the
// child itself ends, so a background grandchild that keeps the pipe open
// cannot hold the caller; without pidfds the pipe's end of file decides.
void collectOutput(pid_t pid, int readFd, std::string& tail) {
  // Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool pipeOpen = true;
  if (pidfd.get() < 0) {
    const int flags = ::fcntl(readFd, F_GETFL);
    if (flags >= 0) (void)::fcntl(readFd, F_SETFL, flags & ~O_NONBLOCK);
    while (drain(readFd, tail)) {
    }
    return;
  }
  while (pipeOpen) {
    pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {readFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) pipeOpen = drain(readFd, tail);
    if (fds[0].revents != 0) {
      // Everything the child wrote is in the pipe by now.
      if (pipeOpen) drain(readFd, tail);
      return;
    }
  }
}

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? fmt::format("SIG{}", abbrev) : std::string("unknown");
}

}  // namespace

std::string CommandResult::describe() const {
  if (!startError.ok()) return startError.text();
  if (exited) return fmt::format("exit {}", exitStatus);
  return fmt::format("signal {} ({})", termSignal, signalName(termSignal));
}

CommandResult runShellCommand(const std::string& command) {
  return runShellCommand("sh", command);
}

CommandResult runShellCommand(const std::string& shell, const std::string& command) {
  CommandResult result;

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

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  // Every other descriptor of the service stays out of the command, whether
  // or not whoever opened it asked for close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The calling thread may block signals the service waits for, and the
  // service may ignore some (SIGPIPE); the command starts with defaults.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = shell;
  std::string arg1 = "-c";
  std::string arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, shell.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  writeEnd.reset();
  if (rc != 0) {
    result.startError = Error::fromErrno(fmt::format("не удалось запустить {}", shell), rc);
    return result;
  }

  collectOutput(pid, readEnd.get(), result.outputTail);
  if (result.outputTail.size() > kOutputTailLimit) {
    result.outputTail.erase(0, result.outputTail.size() - kOutputTailLimit);
  }

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    result.startError = Error::fromErrno("waitpid", errno);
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

std::string lastLines(std::string_view text, std::size_t n) {
  if (n == 0) return {};
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  std::size_t start = end;
  std::size_t lines = 0;
  while (start > 0) {
    if (text[start - 1] == '\n') {
      if (++lines == n) break;
    }
    --start;
  }
  return std::string(text.substr(start, end - start));
}

}  // namespace dravel
