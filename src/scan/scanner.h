// The rescan driver: repeats passes over the enabled groups forever, each
// group scanned on a scan thread, with the reloads of the configuration
// applied between them.
#pragma once

#include <memory>

#include "config/config.h"
#include "config/config_file.h"
#include "scan/source_scan.h"

namespace dravel {

// What the passes run with, from one reload to the next.
struct PassSettings {
  std::shared_ptr<const Config> config;
  Settling settling = Settling::kInListing;
};

// Told the settings of every pass and of every reload, so that it can
// follow the source directories between passes.
class PassFollower {
 public:
  virtual ~PassFollower() = default;
  // `passFollows`: a pass with `settings` starts now and lists every source
  // directory; otherwise (a reload) none is under way.
  virtual void follow(const PassSettings& settings, bool passFollows) = 0;
};

// Puts reloads of the configuration into effect; the driver asks between
// passes.
class ReloadApplier {
 public:
  virtual ~ReloadApplier() = default;
  // Reads the configuration again where it changed; when the new one is
  // taken, replaces *settings with what the passes from now on run with.
  virtual void reload(PassSettings* settings) = 0;
};

struct DriverContext {
  ScanContext scan;                  // its `cfg` and `settling` are the first pass's
  PassFollower* follower = nullptr;  // null: passes only
  ReloadApplier* reloads = nullptr;
  ConfigReloader* reloader = nullptr;  // its requests end a pause early
};

// Starts the scan threads, then repeats passes forever.
[[noreturn]] void scanLoop(const DriverContext& ctx);

}  // namespace dravel
