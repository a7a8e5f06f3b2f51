// Reading fm.yaml into a Config, and reloading it when its modification time
// changes or a reload is asked for. Any error rejects the whole file: the
// output is left untouched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/config_check.h"
#include "config/config_source.h"

namespace dravel {

// Width of integer settings in this build.
inline constexpr int kNativeIntBits = static_cast<int>(sizeof(ConfigInt) * 8);

// Decodes YAML text into *out. `intBits` is the width integer settings must
// fit (at most the native one); tests use it to check the 32-bit range.
// Syntax errors read "yaml: line N: <problem>"; type errors are collected
// into one "yaml: unmarshal errors:\n  line N: cannot unmarshal ..." error.
// The schema's type names in those errors are Go-like: bool, int, string,
// []string, []main.ScanGroup, map[int]main.CopyRule, main.Config,
// main.ScanGroup, main.CopyRule, main.SFTPupload.
Error decodeConfig(std::string_view yaml, Config* out, int intBits = kNativeIntBits);
// The same, also noting in *source where each value stands and which keys no
// record knows (filled also when decoding fails, as far as it got).
Error decodeConfig(std::string_view yaml, Config* out, ConfigSource* source,
                   int intBits = kNativeIntBits);

// A configuration file longer than this is refused before it is parsed: the
// largest real ones hold a few hundred kilobytes.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// Reads and decodes the file `name`; an empty LogLevel becomes "Debug".
// When the file holds a password or key passphrase and is readable by others,
// or by a group the process is not in, that warning goes into
// source->exposedSecret (logged when there is no source). A file past kMaxConfigFileBytes gives
// "yaml: line N: the file is longer than 16 MiB, ..." (N where the cap is
// passed), and memory running out while it is decoded an error, not an
// exception.
Error readConfig(const std::string& name, Config* out, ConfigSource* source = nullptr);

// The warning text for a configuration file `name` with permission bits
// `mode` holding `cfg`, or empty when its secrets are not exposed.
std::string exposedSecretWarning(const std::string& name, unsigned mode, const Config& cfg);

// Returned by reloadConfig when the file has not changed; never shown.
extern const Error errNotModified;
inline bool isNotModified(const Error& e) { return e == errNotModified; }

// Remembers the modification time of the last reload attempt. reloadConfig
// and findings are used by one task at a time (start-up, then the rescan
// driver); requestReload and pause may be called from any thread.
class ConfigReloader {
 public:
  // `env` serves the findings of every file read (see config_check.h).
  explicit ConfigReloader(CheckEnvironment env = {}) : env_(std::move(env)) {}

  // The first call always reads. A file whose modification time equals the
  // one last seen gives errNotModified, unless a reload was requested since
  // the last read. The time is stored before reading, so a broken file is
  // reported once and read again only after it changes. A status error
  // (missing file) leaves the stored time and comes back at every call.
  // Once a file has been read, an empty one (nothing but white space: an
  // editor that truncates before it writes) is refused with an error and the
  // running configuration stays; the first read accepts it as no groups.
  Error reloadConfig(const std::string& name, Config* out);

  // The findings of the file the last successful call read.
  const std::vector<ConfigFinding>& findings() const { return findings_; }

  // Makes the next reloadConfig read the file even when it seems unchanged,
  // and ends a running pause. Thread-safe; not for signal handlers.
  void requestReload();

  // Waits `d`, or less when a reload is requested meanwhile; true then.
  bool pause(std::chrono::nanoseconds d);

 private:
  // Reads and checks a file seen to have changed.
  Error readChanged(const std::string& name, Config* out);

  const CheckEnvironment env_;
  std::optional<std::int64_t> configModtime_;  // nanoseconds since the epoch
  bool loaded_ = false;                        // a file has been read
  std::vector<ConfigFinding> findings_;

  std::mutex mu_;
  std::condition_variable requested_cv_;
  bool requested_ = false;  // guarded by mu_
};

}  // namespace dravel
