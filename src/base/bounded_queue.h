// A blocking first-in first-out queue with a fixed capacity. Capacity 0 makes
// it a hand-off: put() returns only once a taker has the item.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdint>

namespace dravel {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full (for capacity 0: until a taker took the item).
  void put(T item) {
    std::unique_lock lock(mu_);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    if (items_.size() >= room) {
      ++waitingPutters_;
      notFull_.wait(lock, [&] { return items_.size() < room; });
      --waitingPutters_;
    }
    items_.push_back(std::move(item));
    if (waitingTakers_ > 0) notEmpty_.notify_one();
    if (capacity_ == 0) {
      // The slot holds one item at a time, so this sender is the only one
      // waiting for its item to be taken.
      const std::uint64_t ticket = ++putCount_;
      taken_.wait(lock, [&] { return takenCount_ >= ticket; });
    }
  }

  // Waits while the queue is empty.
  T take() {
    std::unique_lock lock(mu_);
    if (items_.empty()) {
      ++waitingTakers_;
      notEmpty_.wait(lock, [&] { return !items_.empty(); });
      --waitingTakers_;
    }
    return popLocked();
  }

  // Like take(), but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (items_.empty()) {
      ++waitingTakers_;
      const bool got = notEmpty_.wait_for(lock, timeout, [&] { return !items_.empty(); });
      --waitingTakers_;
      if (!got) return std::nullopt;
    }
    return popLocked();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  // REQUIRES: mu_ held, items_ not empty. Wakes only threads that wait:
  // every needless wake-up is a context switch per file.
  T popLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    ++takenCount_;
    if (capacity_ == 0) taken_.notify_one();
    if (waitingPutters_ > 0) notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable taken_;  // hand-off: a sender waits for its ticket
  // All guarded by mu_.
  std::deque<T> items_;
  std::uint64_t putCount_ = 0;  // hand-off tickets handed out
  std::uint64_t takenCount_ = 0;
  std::size_t waitingPutters_ = 0;
  std::size_t waitingTakers_ = 0;
};

}  // namespace dravel
