// A counting semaphore on a mutex and a condition variable. The standard
// one waits through std::atomic's wait, which on Windows (MinGW's libstdc++,
// with no futex beneath) can miss a release and wait for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace dravel {

class Semaphore {
 public:
  explicit Semaphore(std::ptrdiff_t count) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire() {
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }

  bool try_acquire() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return false;
    --count_;
    return true;
  }

  template <class Rep, class Period>
  bool try_acquire_for(const std::chrono::duration<Rep, Period>& d) {
    std::unique_lock lock(mu_);
    if (!released_.wait_for(lock, d, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    released_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::ptrdiff_t count_;  // guarded by mu_
};

}  // namespace dravel
