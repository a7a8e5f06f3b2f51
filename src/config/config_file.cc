#include "config/config_file.h"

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

Error readConfig(const std::string& name, Config* out) {
  std::string text;
  if (Error e = readWholeFile(name, &text); !e.ok()) return e;
  Config cfg;
  if (Error e = decodeConfig(text, &cfg); !e.ok()) return e;
  if (cfg.LogLevel.empty()) cfg.LogLevel = "Debug";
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
