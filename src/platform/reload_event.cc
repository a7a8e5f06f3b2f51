#include "platform/reload_event.h"

#include <fmt/format.h>

#include <cstdint>

namespace dravel {

// Windows paths compare without regard to letter case or the slash used, so
// both sides fold them before hashing. The event lives in the Global
// namespace, which a service and the console commands of any session share.
std::string reloadEventName(const std::string& absoluteConfigFile) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (char c : absoluteConfigFile) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return fmt::format("dravel-reload-{:016x}", h);
}

}  // namespace dravel
