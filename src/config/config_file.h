// Reading fm.yaml into a Config, and reloading it when its modification time
// changes. Any error rejects the whole file: the output is left untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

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

// Reads and decodes the file `name`; an empty LogLevel becomes "Debug".
// Logs a warning when the file holds a password or key passphrase and is
// readable by its group or by others.
Error readConfig(const std::string& name, Config* out);

// The warning text for a configuration file `name` with permission bits
// `mode` holding `cfg`, or empty when its secrets are not exposed.
std::string exposedSecretWarning(const std::string& name, unsigned mode, const Config& cfg);

// Returned by reloadConfig when the file has not changed; never shown.
extern const Error errNotModified;
inline bool isNotModified(const Error& e) { return e == errNotModified; }

// Remembers the modification time of the last reload attempt. Used by one
// task at a time (start-up, then the rescan driver), so it has no lock.
class ConfigReloader {
 public:
  // The first call always reads. A file whose modification time equals the
  // one last seen gives errNotModified. The time is stored before reading,
  // so a broken file is reported once and read again only after it changes.
  // A status error (missing file) leaves the stored time and comes back at
  // every call.
  Error reloadConfig(const std::string& name, Config* out);

 private:
  std::optional<std::int64_t> configModtime_;  // nanoseconds since the epoch
};

}  // namespace dravel
