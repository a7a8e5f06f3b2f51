#include "platform/command_watchdog_posix.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "platform/spawn_posix.h"

namespace dravel {
namespace {

// Reads "+ GROUP" and "- GROUP" lines until the service's end of the socket
// closes, then ends the groups left. `read` is a builtin: the script starts
// no process until then.
constexpr const char* kScript = R"(groups=' '
while read -r op g; do
  case $op$groups in
    +*) groups="$groups$g " ;;
    -*" $g "*) groups="${groups%% $g *} ${groups#* $g }" ;;
  esac
done
set -- $groups
[ $# -gt 0 ] || exit 0
for g; do kill -TERM -$g 2>/dev/null; done
n=0
while [ $n -lt $1_TICKS ]; do
  sleep 0.1
  alive=
  for g; do kill -0 -$g 2>/dev/null && alive=1; done
  [ -n "$alive" ] || exit 0
  n=$((n + 1))
done
for g; do kill -KILL -$g 2>/dev/null; done
)";

struct Watchdog {
  std::mutex mu;
  pid_t pid = -1;          // guarded by mu
  int fd = -1;             // guarded by mu; the service's end of the socket
  std::set<pid_t> groups;  // guarded by mu; what the watchdog has been told
  pid_t owner = -1;        // guarded by mu; the process that started it
};

Watchdog& watchdog() {
  // Never destroyed: commands may still be ending while the process exits.
  static auto* const w = new Watchdog;
  return *w;
}

bool sendLine(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void dropWatchdog(Watchdog& w) {
  if (w.fd >= 0) ::close(w.fd);
  w.fd = -1;
  if (w.pid > 0) ::waitpid(w.pid, nullptr, WNOHANG);
  w.pid = -1;
}

// A new watchdog, told every group now listed. REQUIRES: w.mu held.
bool startWatchdog(Watchdog& w) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // The script's end must be above the standard descriptors to become its
  // stdin.
  int theirs = sv[1];
  if (theirs <= 2) {
    theirs = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 3);
    ::close(sv[1]);
  }
  if (theirs < 0) {
    ::close(sv[0]);
    return false;
  }
  std::string script = kScript;
  const std::string ticks = fmt::format("{}", kWatchdogGrace.count() * 10);
  script.replace(script.find("$1_TICKS"), 8, ticks);
  SpawnRequest request;
  request.program = "sh";
  request.argv = {"sh", "-c", script, "dravel-command-watchdog"};
  request.stdinFd = theirs;
  // Not the parent-death signal: the thread that starts it may end long
  // before the service does.
  pid_t pid = -1;
  const Error err = spawnChild(request, &pid);
  ::close(theirs);
  if (!err.ok()) {
    ::close(sv[0]);
    return false;
  }
  w.pid = pid;
  w.fd = sv[0];
  w.owner = ::getpid();
  std::string all;
  for (pid_t g : w.groups) all += fmt::format("+ {}\n", g);
  if (!sendLine(w.fd, all)) {
    dropWatchdog(w);
    return false;
  }
  return true;
}

void tell(char op, pid_t group) {
  Watchdog& w = watchdog();
  std::lock_guard lock(w.mu);
  if (op == '+') {
    w.groups.insert(group);
  } else {
    w.groups.erase(group);
  }
  if (w.fd >= 0 && w.owner != ::getpid()) {
    // A forked copy of the process: the watchdog and the groups listed are
    // its parent's.
    ::close(w.fd);
    w.fd = -1;
    w.pid = -1;
    w.groups.clear();
    if (op == '+') w.groups.insert(group);
  }
  if (w.fd >= 0 && sendLine(w.fd, fmt::format("{} {}\n", op, group))) return;
  // None yet, or it is gone: a new one learns every group at its start.
  dropWatchdog(w);
  if (op == '+') startWatchdog(w);
}

}  // namespace

void watchGroup(pid_t group) { tell('+', group); }

void unwatchGroup(pid_t group) { tell('-', group); }

}  // namespace dravel
