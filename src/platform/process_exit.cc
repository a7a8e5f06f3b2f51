#include "platform/process_exit.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace dravel {
namespace {

std::atomic<bool> ending{false};
std::atomic<int> busy{0};
thread_local int depth = 0;

[[noreturn]] void waitForTheEnd() {
  busy.fetch_sub(1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

WorkScope::WorkScope() {
  if (depth++ > 0) return;
  // Counted before the flag is read: quiesceWork sets the flag before it
  // reads the count, so one of the two sees the other.
  busy.fetch_add(1);
  if (ending.load()) waitForTheEnd();
}

WorkScope::~WorkScope() {
  if (--depth == 0) busy.fetch_sub(1);
}

void WorkScope::checkpoint() {
  if (depth > 0 && ending.load()) waitForTheEnd();
}

void quiesceWork(int limitMs) {
  ending.store(true);
  // A fatal record may end the process from inside a piece of work.
  if (depth > 0) {
    depth = 0;
    busy.fetch_sub(1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (busy.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace dravel
