// libFuzzer entry for the configuration decoder, its findings and the mask
// matcher. Not part of the CMake build; see README.md beside this file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_file.h"
#include "config/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  dravel::Config cfg;
  dravel::decodeConfig(text, &cfg, 32).ignore();
  // The decoder again, noting lines and unknown keys, and the findings.
  dravel::Config noted;
  dravel::ConfigSource source;
  if (dravel::decodeConfig(text, &noted, &source).ok()) {
    (void)dravel::checkConfig(noted, source, {});
  }
  // The first line is a mask, the rest a name, in both path styles.
  const auto cut = text.find('\n');
  if (cut != std::string_view::npos) {
    const auto mask = text.substr(0, cut);
    const auto name = text.substr(cut + 1);
    (void)dravel::matchMask(mask, name, dravel::PathStyle::kPosix);
    (void)dravel::matchMask(mask, name, dravel::PathStyle::kWindows);
  }
  return 0;
}
