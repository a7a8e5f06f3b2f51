// The last few error messages, for the status page. Add and Get take the
// store's reader-writer lock; Get returns a copy.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace dravel {

struct errorHistoryItem {
  Moment Time;  // when the error was added
  std::string Msg;
};

class errorHistoryStore {
 public:
  explicit errorHistoryStore(std::ptrdiff_t maxCount) : MaxCount(maxCount) {}

  void Add(std::string s);
  std::vector<errorHistoryItem> Get() const;

  const std::ptrdiff_t MaxCount;

 private:
  mutable std::shared_mutex mu_;
  std::vector<errorHistoryItem> data_;  // guarded by mu_; oldest first
};

extern errorHistoryStore errorHistory;

}  // namespace dravel
