#include "config/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_system.h"

#include "logging/logger.h"

namespace dravel {

const Error errNotModified = Error::msg("Not modified");

namespace {

// Also gives the permission bits of the file it read.
Error readWholeFile(const std::string& name, std::string* out, unsigned* mode) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return Error::fromErrno("open " + name, errno);
  struct stat st {};
  *mode = ::fstat(fileno(f), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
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

bool holdsSecret(const Config& cfg) {
  for (const ScanGroup& group : cfg.ScanGroups) {
    for (const auto& [key, rule] : group.Rules) {
      if (!rule.SFTP.Password.empty() || !rule.SFTP.KeyPassphrase.empty()) return true;
    }
  }
  return false;
}

}  // namespace

std::string exposedSecretWarning(const std::string& name, unsigned mode, const Config& cfg) {
  if ((mode & 044) == 0 || !holdsSecret(cfg)) return "";
  return fmt::format(
      "Файл {} содержит пароль или парольную фразу и доступен для чтения группе или всем (права {:04o}): "
      "ограничьте права (chmod 600) или перенесите секрет в password_file / key_passphrase_file",
      name, mode);
}

Error readConfig(const std::string& name, Config* out) {
  std::string text;
  unsigned mode = 0;
  if (Error e = readWholeFile(name, &text, &mode); !e.ok()) return e;
  Config cfg;
  if (Error e = decodeConfig(text, &cfg); !e.ok()) return e;
  if (cfg.LogLevel.empty()) cfg.LogLevel = "Debug";
  if (std::string warning = exposedSecretWarning(name, mode, cfg); !warning.empty()) log.warningln(warning);
  *out = std::move(cfg);
  return Error();
}

Error ConfigReloader::reloadConfig(const std::string& name, Config* out) {
  // Our own status call rather than std::filesystem's: the 32-bit standard
  // library has a 32-bit time_t and fails on times past 2038.
  FileInfo info;
  if (Error e = fileStatus(name, &info); !e.ok()) return e;
  const std::int64_t ns = info.identity.mtimeNs;
  if (configModtime_ == ns) return errNotModified;
  // Stored before reading: a file that fails is not read again until it
  // changes once more.
  configModtime_ = ns;
  return readConfig(name, out);
}

}  // namespace dravel
