/*
 * Keeps one box of owed messages per receiver name and delivers each box as a whole. Messages are
 * appended to every box; a pump then sends the boxes that are due, emptying one on success and
 * postponing it on failure. New messages do not bring a postponed retry forward.
 */
#include "alerts/outbox.h"

#include <fmt/format.h>

#include "base/backoff.h"

namespace dravel {
namespace {

constexpr std::chrono::seconds kFirstRetry{5};
constexpr std::chrono::seconds kMaxRetry{300};
// A receiver down for days must not hold the service's memory: the oldest
// messages give way.
constexpr std::size_t kMaxOwed = 200;

}  // namespace

std::string receiverName(const AlertReceiver& r, std::size_t index) {
  if (!r.Name.empty()) return r.Name;
  return fmt::format("{}-{}", r.Webhook.empty() ? "email" : "webhook", index + 1);
}

// A box found by name moves over with its messages, failure count and retry time, while its
// settings are replaced. Boxes whose names are gone are dropped with what they owed.
void Outbox::setReceivers(const std::vector<AlertReceiver>& receivers) {
  std::map<std::string, Box> next;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::string name = receiverName(receivers[i], i);
    auto old = boxes_.find(name);
    Box box = old != boxes_.end() ? std::move(old->second) : Box{};
    box.receiver = receivers[i];
    next.emplace(name, std::move(box));
  }
  boxes_ = std::move(next);
}

void Outbox::queue(const std::vector<AlertMessage>& messages) {
  for (auto& [name, box] : boxes_) {
    box.pending.insert(box.pending.end(), messages.begin(), messages.end());
    // With 198 owed and 5 new, the size is 203 and the first 3 are erased.
    if (box.pending.size() > kMaxOwed) {
      box.pending.erase(box.pending.begin(),
                        box.pending.end() - static_cast<std::ptrdiff_t>(kMaxOwed));
    }
  }
}

void Outbox::pump(WallTime now) {
  for (auto& [name, box] : boxes_) {
    // A clock set back must not hold a receiver longer than the longest wait.
    if (box.pending.empty() || (now < box.nextTry && box.nextTry - now <= kMaxRetry)) continue;
    const Error err = send_(box.receiver, box.pending);
    std::chrono::seconds retryIn{0};
    if (err.ok()) {
      box.failures = 0;
      box.nextTry = {};
      // Reported before the clear, which would make the count 0.
      report_(name, box.pending.size(), err, retryIn);
      box.pending.clear();
    } else {
      // The count is raised first, so the first failure passes 1 and waits 5 s.
      retryIn = doublingDelay(kFirstRetry, ++box.failures, kMaxRetry);
      box.nextTry = now + retryIn;
      report_(name, box.pending.size(), err, retryIn);
    }
  }
}

std::size_t Outbox::owed(const std::string& receiver) const {
  auto it = boxes_.find(receiver);
  return it == boxes_.end() ? 0 : it->second.pending.size();
}

}  // namespace dravel
