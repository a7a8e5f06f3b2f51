// When a remote file may be fetched: once its size and modification time
// stayed the same across at least two listings and for the group's
// min_age. A partner's upload in progress shows another size or time at
// the next listing, and a file seen once is never taken.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sftp/remote_files.h"

namespace dravel {

class RemoteSettle {
 public:
  using Clock = std::chrono::steady_clock;

  // A complete listing of `dir` at `now` showed `files` (regular files):
  // for each, whether it has settled. Files no longer listed are forgotten.
  std::vector<bool> observe(const std::string& dir, const std::vector<RemoteEntry>& files,
                            std::chrono::seconds minAge, Clock::time_point now);

  // The file changed while it was fetched: it settles anew from the next
  // listing on.
  void restart(const std::string& dir, const std::string& name);

  // The settling of every remote directory of the process.
  static RemoteSettle& instance();

 private:
  struct Seen {
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    int listings = 0;         // in a row with this size and time
    Clock::time_point since;  // first of them
  };
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Seen>> dirs_;  // guarded by mu_
};

}  // namespace dravel
