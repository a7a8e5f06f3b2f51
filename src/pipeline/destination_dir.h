// The directory a rule delivers into, made when missing. A worker's files
// mostly go to one directory: one seen to exist (or made) within the last
// second is taken as it is. Should it have gone since, the operation that
// needs it fails as not found, and remadeAfter() makes it again.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace dravel {

class DestinationDir {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  explicit DestinationDir(Steady now) : now_(now) {}

  // Makes `dir` where missing. `trust`: the rule's own operation would find
  // the directory gone (copy and move), so the last second's knowledge
  // stands; a command or an upload gets it checked every time.
  Error make(const std::string& dir, bool trust);

  // After `err` from an operation in `dir`: true when the directory was
  // taken on trust, is gone, and was made again, so the operation may be
  // tried once more.
  bool remadeAfter(const Error& err, const std::string& dir);

 private:
  Steady now_;
  bool trusted_ = false;  // the directory was not checked for this rule
};

}  // namespace dravel
