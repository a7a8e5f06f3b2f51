// The in-flight set: absolute paths of directories being scanned and of files
// from the moment they are queued until their worker is done. Header-only so
// that the worker, which releases marks, needs no link dependency on the scan.
//
// Thread-safe. Lock order: no other lock is taken while mu_ is held.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace dravel {

class processingCache {
 public:
  void add(const std::string& path) {
    std::unique_lock lock(mu_);
    cache_[path] = 1;
  }

  // Removes the mark; absent paths are fine.
  void del(const std::string& path) {
    std::unique_lock lock(mu_);
    cache_.erase(path);
  }

  bool check(const std::string& path) const {
    std::shared_lock lock(mu_);
    return cache_.count(path) != 0;
  }

  // Tests and marks under one hold of the write lock, so no other task can
  // mark the same path in between. Returns false when it was already marked.
  bool tryAdd(const std::string& path) {
    std::unique_lock lock(mu_);
    return cache_.emplace(path, 1).second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, int> cache_;  // guarded by mu_; value always 1
};

}  // namespace dravel
