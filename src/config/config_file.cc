#include "config/config_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/file_system.h"

namespace dravel {

const Error errNotModified = Error::msg("Not modified");

namespace {

Error readWholeFile(const std::string& name, std::string* out) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return Error::fromErrno("open " + name, errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f) != 0) {
    int err = errno;
    std::fclose(f);
    return Error::fromErrno("read " + name, err);
  }
  std::fclose(f);
  *out = std::move(data);
  return Error();
}

}  // namespace

namespace {

// Decodes the text of `name` into *out; an empty LogLevel becomes "Debug".
Error decodeConfigText(std::string_view text, Config* out, ConfigSource* source) {
  Config cfg;
  if (Error e = decodeConfig(text, &cfg, source); !e.ok()) return e;
  if (cfg.LogLevel.empty()) cfg.LogLevel = "Debug";
  *out = std::move(cfg);
  return Error();
}

}  // namespace

Error readConfig(const std::string& name, Config* out, ConfigSource* source) {
  std::string text;
  if (Error e = readWholeFile(name, &text); !e.ok()) return e;
  return decodeConfigText(text, out, source);
}

Error ConfigReloader::reloadConfig(const std::string& name, Config* out) {
  // Our own status call rather than std::filesystem's: the 32-bit standard
  // library has a 32-bit time_t and fails on times past 2038.
  FileInfo info;
  if (Error e = fileStatus(name, &info); !e.ok()) return e;
  const std::int64_t ns = info.identity.mtimeNs;
  {
    std::lock_guard lock(mu_);
    if (configModtime_ == ns && !requested_) return errNotModified;
    requested_ = false;
  }
  // Stored before reading: a file that fails is not read again until it
  // changes once more.
  configModtime_ = ns;
  std::string text;
  if (Error e = readWholeFile(name, &text); !e.ok()) return e;
  if (loaded_ && text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Error::msg(name + " is empty; the running configuration stays");
  }
  Config cfg;
  ConfigSource source;
  if (Error e = decodeConfigText(text, &cfg, &source); !e.ok()) return e;
  loaded_ = true;
  findings_ = checkConfig(cfg, source, env_);
  *out = std::move(cfg);
  return Error();
}

void ConfigReloader::requestReload() {
  std::lock_guard lock(mu_);
  requested_ = true;
  requested_cv_.notify_all();
}

bool ConfigReloader::pause(std::chrono::nanoseconds d) {
  // In slices, so a pause of centuries cannot overflow the clock's deadline.
  constexpr std::chrono::nanoseconds kSlice = std::chrono::hours(24);
  std::unique_lock lock(mu_);
  while (d > std::chrono::nanoseconds::zero()) {
    const auto slice = std::min(d, kSlice);
    if (requested_cv_.wait_for(lock, slice, [this] { return requested_; })) return true;
    d -= slice;
  }
  return requested_;
}

}  // namespace dravel
