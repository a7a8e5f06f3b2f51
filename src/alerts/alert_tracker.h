// The life of each alert: when a condition starts to hold it fires, while it
// holds it is repeated every `repeat` at most, and when it clears it is
// resolved. At most one firing message per condition per `repeat`, also
// when it clears and holds again in between (a resolved message goes only
// for an alert whose firing was sent). Pure: the moment is passed in.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "alerts/conditions.h"
#include "base/clock.h"

namespace dravel {

struct AlertMessage {
  bool resolved = false;
  bool repeat = false;  // a reminder of an alert that still fires
  Condition condition;
  WallTime since{};  // when the condition began to hold
  WallTime at{};     // when this message was made
};

class AlertTracker {
 public:
  explicit AlertTracker(std::chrono::minutes repeat) : repeat_(repeat) {}
  void setRepeat(std::chrono::minutes repeat) { repeat_ = repeat; }

  // The messages due at `at` when `holding` are the conditions that hold.
  std::vector<AlertMessage> update(const std::vector<Condition>& holding, WallTime at);

  // Alerts firing now (including those whose message waits for `repeat`).
  std::size_t firing(bool critical) const;
  // The summaries of the critical alerts firing, joined by "; ".
  std::string criticalReason() const;

 private:
  struct Active {
    Condition condition;
    WallTime since{};
    bool announced = false;  // its firing message went out
  };
  std::chrono::minutes repeat_;
  std::map<std::string, Active> active_;
  std::map<std::string, WallTime> lastFiringSent_;  // by id, also after it cleared
};

}  // namespace dravel
