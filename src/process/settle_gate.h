// The stability gate of a scan group's min_age: a file is handed to the rules
// only once it has stopped changing for that long, so a producer still
// writing is never delivered half-way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "platform/file_system.h"

namespace dravel {

class SettleGate {
 public:
  using Steady = std::chrono::steady_clock::time_point;

  // True when the file with identity `id` (read from its open descriptor)
  // has been still for `minAge`. The later of its modification and change
  // times counts: a producer that sets back the modification time cannot
  // set back the change time.
  //
  // A time ahead of `now` (a network file system whose clock runs fast)
  // says nothing about age, so such a file is judged by watching it: it is
  // settled once its identity has stayed the same for `minAge` on our own
  // clock. It is never held for ever.
  //
  // When it is not settled, `*settlesAt` (if given) is when it will be,
  // should it stay as it is.
  bool settled(const std::string& path, const FileIdentity& id, std::chrono::seconds minAge,
               WallTime now, Steady steadyNow, Steady* settlesAt = nullptr);

  // Forgets what was watched for `path` (handled, or gone).
  void forget(const std::string& path);

 private:
  struct Watched {
    FileIdentity identity;
    Steady since;
  };
  // Files from the future are rare; a bound keeps names that vanished
  // before settling from piling up. Clearing only delays those files.
  static constexpr std::size_t kMaxWatched = 100000;

  std::mutex mu_;
  std::unordered_map<std::string, Watched> watched_;  // guarded by mu_
  // watched_.size(), readable without the lock: most files never enter.
  std::atomic<std::size_t> count_{0};
};

}  // namespace dravel
