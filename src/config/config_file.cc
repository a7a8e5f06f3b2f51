#include "config/config_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "logging/logger.h"
#include "platform/file_system.h"
#include "platform/user_access.h"

namespace dravel {

const Error errNotModified = Error::msg("Not modified");

namespace {

// Also gives the permission bits of the file it read. Reads at most one byte
// past the size cap, so neither a huge file nor one that keeps growing is
// taken into memory.
Error readWholeFile(const std::string& name, std::string* out, unsigned* mode, unsigned* gid) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return Error::fromErrno("open " + name, errno);
  struct stat st {};
  *mode = ::fstat(fileno(f), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
  *gid = static_cast<unsigned>(st.st_gid);
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxConfigFileBytes) {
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
  if (data.size() > kMaxConfigFileBytes) {
    const auto end = data.begin() + static_cast<std::ptrdiff_t>(kMaxConfigFileBytes);
    const auto line = 1 + std::count(data.begin(), end, '\n');
    return Error::msg(fmt::format(
        "yaml: line {}: the file is longer than {} MiB, the most a configuration file may hold",
        line, kMaxConfigFileBytes >> 20));
  }
  *out = std::move(data);
  return Error();
}

bool holdsSecret(const Config& cfg) {
  for (const ScanGroup& group : cfg.ScanGroups) {
    for (const auto& [key, rule] : group.Rules) {
      if (!rule.SFTP.Password.empty() || !rule.SFTP.KeyPassphrase.empty()) return true;
    }
  }
  return false;
}

// Decodes the text of `name` into *out; an empty LogLevel becomes "Debug".
// A secret others may read is a finding of the source where there is one
// (so `--check` counts it and a start logs it once), else a warning.
Error decodeConfigText(const std::string& name, unsigned mode, unsigned gid, std::string_view text,
                       Config* out, ConfigSource* source) {
  Config cfg;
  if (Error e = decodeConfig(text, &cfg, source); !e.ok()) return e;
  if (cfg.LogLevel.empty()) cfg.LogLevel = "Debug";
  // The Debian way to let a service read a secret: root:dravel 0640.
  const bool serviceGroup = (mode & 004) == 0 && processInGroup(gid);
  std::string warning = serviceGroup ? std::string() : exposedSecretWarning(name, mode, cfg);
  if (!warning.empty()) {
    if (source != nullptr) {
      source->exposedSecret = std::move(warning);
    } else {
      log.warningln(warning);
    }
  }
  *out = std::move(cfg);
  return Error();
}

// Memory ran out outside the decoder, which names the line itself: while the
// file was read or checked.
Error outOfMemory(const std::string& name) {
  return Error::msg(fmt::format("{}: out of memory while reading the configuration", name));
}

}  // namespace

std::string exposedSecretWarning(const std::string& name, unsigned mode, const Config& cfg) {
  if ((mode & 044) == 0 || !holdsSecret(cfg)) return "";
  return fmt::format(
      "Файл {} содержит пароль или парольную фразу и доступен для чтения группе или всем (права "
      "{:04o}): отдайте его группе службы (chown root:dravel; chmod 0640) или перенесите секрет в "
      "password_file / key_passphrase_file",
      name, mode);
}

Error readConfig(const std::string& name, Config* out, ConfigSource* source) {
  try {
    std::string text;
    unsigned mode = 0;
    unsigned gid = 0;
    if (Error e = readWholeFile(name, &text, &mode, &gid); !e.ok()) return e;
    return decodeConfigText(name, mode, gid, text, out, source);
  } catch (const std::bad_alloc&) {
    return outOfMemory(name);
  }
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
  try {
    return readChanged(name, out);
  } catch (const std::bad_alloc&) {
    return outOfMemory(name);
  }
}

Error ConfigReloader::readChanged(const std::string& name, Config* out) {
  std::string text;
  unsigned mode = 0;
  unsigned gid = 0;
  if (Error e = readWholeFile(name, &text, &mode, &gid); !e.ok()) return e;
  if (loaded_ && text.find_first_not_of(" \t\r\n") == std::string::npos) {
    return Error::msg(name + " is empty; the running configuration stays");
  }
  Config cfg;
  ConfigSource source;
  if (Error e = decodeConfigText(name, mode, gid, text, &cfg, &source); !e.ok()) return e;
  std::vector<ConfigFinding> findings = checkConfig(cfg, source, env_);
  loaded_ = true;
  findings_ = std::move(findings);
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
