// A blocking first-in first-out queue with a fixed capacity. Capacity 0 makes
// it a hand-off: put() returns only once a taker has the item.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <chrono>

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
    if (capacity_ == 0) {
      // Wait for the slot to be free, place the item, then wait until taken.
      notFull_.wait(lock, [&] { return items_.empty(); });
      items_.push_back(std::move(item));
      const std::uint64_t ticket = ++putCount_;
      notEmpty_.notify_one();
      notFull_.wait(lock, [&] { return takenCount_ >= ticket; });
      notFull_.notify_all();  // the next sender may place its item now
      return;
    }
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
  }

  // Waits while the queue is empty.
  T take() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    return popLocked();
  }

  // Like take(), but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) {
      return std::nullopt;
    }
    return popLocked();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  // REQUIRES: mu_ held, items_ not empty.
  T popLocked() {
    T item = std::move(items_.front());
    items_.pop_front();
    ++takenCount_;
    notFull_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;         // guarded by mu_
  std::uint64_t putCount_ = 0;  // guarded by mu_; hand-off tickets
  std::uint64_t takenCount_ = 0;  // guarded by mu_
};

}  // namespace dravel
