// md5List: the fingerprint recorded after each file's last handling, keyed by
// the absolute source path. Lives in memory only and is never pruned.
//
// Alongside each fingerprint it keeps the identity of the file as it was when
// the fingerprint was taken, so an unchanged file need not be read again at
// every scan. Thread-safe; the lock is held only around lookups and stores,
// never while hashing.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "platform/file_system.h"

namespace dravel {

struct md5Entry {
  std::string hash;      // 32 lower-case hex characters
  FileIdentity identity;  // the file as it was when `hash` was taken
  WallTime takenAt{};     // when `hash` was taken
};

class md5Store {
 public:
  std::optional<md5Entry> lookup(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void store(const std::string& path, md5Entry entry) {
    std::lock_guard lock(mu_);
    entries_[path] = std::move(entry);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, md5Entry> entries_;  // guarded by mu_
};

}  // namespace dravel
