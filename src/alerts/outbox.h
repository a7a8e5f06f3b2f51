// The messages owed to each receiver. Whatever one round of judging made
// goes out as one delivery per receiver (a digest when it is several); a
// receiver that fails keeps what it is owed and is tried again after 5 s,
// 10 s, 20 s ... up to 5 min, everything owed then going as one digest.
// Used by the alerts thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "alerts/alert_tracker.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/alerts_config.h"

namespace dravel {

class Outbox {
 public:
  using Send = std::function<Error(const AlertReceiver&, const std::vector<AlertMessage>&)>;
  // Told each attempt's outcome: the receiver's name, how many messages, and
  // the error (with the delay before the next try) or success.
  using Report = std::function<void(const std::string& receiver, std::size_t messages,
                                    const Error& err, std::chrono::seconds retryIn)>;
  Outbox(Send send, Report report) : send_(std::move(send)), report_(std::move(report)) {}

  // The receivers from now on, by name (see receiverName); one that stays
  // keeps what it is owed.
  void setReceivers(const std::vector<AlertReceiver>& receivers);

  // Owes `messages` to every receiver.
  void queue(const std::vector<AlertMessage>& messages);

  // Tries every receiver that is owed messages and due at `now`.
  void pump(WallTime now);

  // Messages owed to `receiver` now.
  std::size_t owed(const std::string& receiver) const;

 private:
  struct Box {
    AlertReceiver receiver;
    std::vector<AlertMessage> pending;
    std::int64_t failures = 0;
    WallTime nextTry{};
  };
  Send send_;
  Report report_;
  std::map<std::string, Box> boxes_;
};

// The receiver's name: its `name`, else "webhook-N" or "email-N" after its
// place in the list (from 1).
std::string receiverName(const AlertReceiver& r, std::size_t index);

}  // namespace dravel
