// Ending the process at once, as the service does once its orderly stop is
// done or after a fatal record: no destructors, no exit handlers, no
// library clean-up that could wait on a lock another thread held.
#pragma once

namespace dravel {

[[noreturn]] void exitNow(int status);

// A piece of the service's work (a directory's scan, a file's handling)
// that a thread does between waits. On Windows exitNow first lets the
// pieces under way come to an end, briefly, and starts no new one: the
// threads are ended while they wait rather than inside a system call, where
// Wine can leave a lock held that the ending thread then waits on for good.
// On Linux the kernel ends all threads at once and exitNow does not wait.
class WorkScope {
 public:
  // Once the end has begun, waits for it and never returns.
  WorkScope();
  ~WorkScope();
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

  // Between the steps of a long piece (the entries of a listing): inside a
  // scope, waits there for the end once it has begun.
  static void checkpoint();
};

// The Windows exitNow's first step: no piece of work starts from here on;
// returns once none is under way, or after `limitMs` milliseconds.
void quiesceWork(int limitMs);

}  // namespace dravel
