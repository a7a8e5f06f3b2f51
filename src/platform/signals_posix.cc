#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/signals.h"

namespace dravel {
namespace {

// Self-pipe: the handler may run on any thread, and write() is all it may do.
int gPipe[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // A full pipe means signals are already waiting; more change nothing.
  [[maybe_unused]] ssize_t n = write(gPipe[1], &b, 1);
  errno = saved;
}

void subscribe(int sig) {
  if (gPipe[0] < 0) {
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void subscribeReloadSignal() { subscribe(SIGHUP); }

void subscribeStopSignals() {
  subscribe(SIGINT);
  subscribe(SIGTERM);
}

void raiseSignalEvent(SignalEvent event) {
  if (gPipe[0] < 0 && pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  onSignal(event == SignalEvent::kReload ? SIGHUP : SIGTERM);
}

SignalEvent waitForSignal() {
  // The pipe is non-blocking (the handler must never block), so wait for it.
  for (;;) {
    struct pollfd pfd = {gPipe[0], POLLIN, 0};
    if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return SignalEvent::kStop;
    unsigned char b = 0;
    if (read(gPipe[0], &b, 1) == 1) return b == SIGHUP ? SignalEvent::kReload : SignalEvent::kStop;
  }
}

}  // namespace dravel
