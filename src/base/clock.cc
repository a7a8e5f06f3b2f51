#include "base/clock.h"

namespace dravel {
namespace {
// Anchor of the monotonic readings; set during static initialisation, which is
// as close to process start as the program gets.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}  // namespace

Moment nowMoment() {
  Moment m;
  m.mono = std::chrono::steady_clock::now() - kProcessStart;
  m.wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return m;
}

}  // namespace dravel
