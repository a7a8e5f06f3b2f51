#include "platform/spawn_posix.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/messages.h"

extern char** environ;

namespace dravel {
namespace {

// The child runs on a stack of its own in the service's memory, the calling
// thread suspended until it has called exec (CLONE_VFORK): no copy of the
// service's address space is made, as with posix_spawn. It may therefore
// only make system calls. Why it could not exec goes back through
// `errorFd`, a pipe closed on exec, which works whether or not the child
// shares the service's memory (under ThreadSanitizer it is forked: the
// sanitizer cannot follow a second context on the same address space).
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdinFd;
  int outputFd;
  bool parentDeathSignal;
  pid_t parent;
  int errorFd;  // the write end of the error pipe, close-on-exec
};

constexpr std::size_t kChildStack = 64 * 1024;

[[noreturn]] void childFail(ChildArgs* a) {
  const int err = errno != 0 ? errno : EINVAL;
  while (::write(a->errorFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

int childMain(void* arg) {
  auto* a = static_cast<ChildArgs*>(arg);
  // Signals stay blocked (the parent blocked them all before the clone)
  // until every handler the service installed is gone.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  // A group of its own, so that a time limit or the stop reaches whatever
  // the program starts too.
  if (::setpgid(0, 0) != 0) childFail(a);
  if (a->parentDeathSignal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) childFail(a);
    // The service may have died before the request took effect.
    if (::getppid() != a->parent) ::_exit(127);
  }
  const int in = a->stdinFd >= 0 ? a->stdinFd : ::open("/dev/null", O_RDONLY);
  if (in < 0) childFail(a);
  if (in != 0 && ::dup2(in, 0) < 0) childFail(a);
  const int out = a->outputFd >= 0 ? a->outputFd : ::open("/dev/null", O_WRONLY);
  if (out < 0) childFail(a);
  if (out != 1 && ::dup2(out, 1) < 0) childFail(a);
  if (::dup2(1, 2) < 0) childFail(a);
  // Every other descriptor of the service stays out of the program, whether
  // or not whoever opened it asked for close-on-exec.
  // The error pipe stays, to close itself at the exec.
  const auto errorFd = static_cast<unsigned>(a->errorFd);
  if (errorFd > 3 && ::syscall(SYS_close_range, 3U, errorFd - 1, 0U) != 0) childFail(a);
  if (::syscall(SYS_close_range, errorFd + 1, ~0U, 0U) != 0) childFail(a);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(a->path, a->argv, a->envp);
  childFail(a);
}

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file exec would run for `program`, looked up as execvp() does. Looked
// up before the clone: the child may not allocate.
Error findProgram(const std::string& program, std::string* path) {
  if (program.find('/') != std::string::npos) {
    *path = program;
    return {};
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/bin:/usr/bin";
  int err = ENOENT;
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? program : fmt::format("{}/{}", dir, program);
    if (executableFile(candidate)) {
      *path = std::move(candidate);
      return {};
    }
    if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error::fromErrno(fmt::format(fmt::runtime(translate("не удалось запустить {}")), program),
                          err);
}

// The service's environment with `env` put in, each name once.
std::vector<std::string> childEnvironment(const SpawnRequest& r) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : r.env) replaced = replaced || n == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [n, v] : r.env) out.push_back(n + "=" + v);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Error spawnChild(const SpawnRequest& request, pid_t* pid) {
  std::string path;
  if (Error e = findProgram(request.program, &path); !e.ok()) return e;
  std::vector<std::string> argvStrings = request.argv;
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<std::string> envStrings = childEnvironment(request);
  std::vector<char*> envp = pointers(envStrings);
  const std::unique_ptr<char[]> stack(new char[kChildStack]);

  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return Error::fromErrno("pipe", errno);
  // Above the standard descriptors, which the child sets up itself.
  for (int& fd : errorPipe) {
    if (fd < 3) {
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
  }
  if (errorPipe[0] < 0 || errorPipe[1] < 0) {
    const int err = errno;
    for (int fd : errorPipe) {
      if (fd >= 0) ::close(fd);
    }
    return Error::fromErrno("pipe", err);
  }
  ChildArgs args{path.c_str(),    argv.data(),      envp.data(),
                 request.stdinFd, request.outputFd, request.parentDeathSignal,
                 ::getpid(),      errorPipe[1]};
  // No handler of the service may run in the child before it has reset
  // them: it would run on the child's stack in the service's memory.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
#if defined(__SANITIZE_THREAD__)
  const int child = ::fork();
  if (child == 0) childMain(&args);
#else
  const int child =
      ::clone(childMain, stack.get() + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
#endif
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errorPipe[1]);
  // Nothing to read once the program runs: the exec closed the pipe.
  int childError = 0;
  ssize_t n = 0;
  if (child >= 0) {
    while ((n = ::read(errorPipe[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
  }
  ::close(errorPipe[0]);
  if (child < 0) return Error::fromErrno("clone", cloneErr);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::fromErrno(
        fmt::format(fmt::runtime(translate("не удалось запустить {}")), request.program),
        childError);
  }
  *pid = child;
  return {};
}

}  // namespace dravel
