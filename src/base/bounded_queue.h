// A blocking first-in first-out queue with a fixed capacity.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace dravel {

template <typename T>
class BoundedQueue {
 public:
  // REQUIRES: capacity > 0.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full.
  void put(T item) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_) {
      ++waitingPutters_;
      notFull_.wait(lock, [&] { return items_.size() < capacity_; });
      --waitingPutters_;
    }
    items_.push_back(std::move(item));
    if (waitingTakers_ > 0) notEmpty_.notify_one();
  }

  // Waits while the queue is empty.
  T take() {
    std::unique_lock lock(mu_);
    if (items_.empty()) {
      ++waitingTakers_;
      notEmpty_.wait(lock, [&] { return !items_.empty(); });
      --waitingTakers_;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    // Only threads that wait are woken: every needless wake-up is a context
    // switch per file. A full queue wakes its senders once it has drained to
    // half, not at every take, as a sender woken for one free place would
    // sleep again at its next item.
    if (waitingPutters_ > 0 && items_.size() <= capacity_ / 2) notFull_.notify_all();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  // All guarded by mu_.
  std::deque<T> items_;
  std::size_t waitingPutters_ = 0;
  std::size_t waitingTakers_ = 0;
};

}  // namespace dravel
