#include "logging/error_history.h"

#include <mutex>
#include <utility>

namespace dravel {

// Constructed ahead of ordinary globals so that other modules' start-up code
// may already report errors.
errorHistoryStore errorHistory __attribute__((init_priority(200))) (10);

void errorHistoryStore::Add(std::string s) {
  std::unique_lock lock(mu_);
  // Read under the lock so the items stay in time order.
  data_.push_back(errorHistoryItem{nowMoment(), std::move(s)});
  const std::ptrdiff_t keep = MaxCount < 0 ? 0 : MaxCount;
  if (static_cast<std::ptrdiff_t>(data_.size()) > keep) {
    data_.erase(data_.begin(), data_.end() - keep);
  }
}

std::vector<errorHistoryItem> errorHistoryStore::Get() const {
  std::shared_lock lock(mu_);
  return data_;
}

}  // namespace dravel
