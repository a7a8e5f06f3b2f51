/*
 * Gives the alerts the system's wall time plus an offset, which is zero unless the build defines
 * DRAVEL_TEST_HOOKS. The file's path is looked up once per process, its content at each call.
 */
#include "alerts/alert_clock.h"

#include <chrono>

#ifdef DRAVEL_TEST_HOOKS
#include <cstdlib>
#include <fstream>
#endif

namespace dravel {
namespace {

#ifdef DRAVEL_TEST_HOOKS
std::chrono::nanoseconds offsetForTest() {
  static const char* const file = std::getenv("DRAVEL_TEST_ALERT_CLOCK_FILE");
  if (file == nullptr) return {};
  double seconds = 0;
  std::ifstream in(file);
  // A missing or unreadable number means no offset.
  if (!(in >> seconds)) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}
#else
std::chrono::nanoseconds offsetForTest() { return {}; }
#endif

}  // namespace

WallTime alertNow() {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
                      std::chrono::system_clock::now().time_since_epoch()) +
                  offsetForTest());
}

}  // namespace dravel
