#include "cli/service_location.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/path_rules.h"
#include "platform/cli_language.h"
#include "platform/file_system.h"

namespace dravel {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string unquote(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  // An unquoted value ends at a blank, as in the shell.
  const std::size_t blank = v.find_first_of(" \t");
  return std::string(v.substr(0, blank));
}

}  // namespace

void parseServiceDefaults(std::string_view text, ServiceLocation* out) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, eq);
    if (name == "DRAVEL_WORKDIR") {
      out->workDir = unquote(line.substr(eq + 1));
    } else if (name == "DRAVEL_CONFIG") {
      out->configFile = unquote(line.substr(eq + 1));
    }
  }
}

bool installedServiceLocation(ServiceLocation* out) {
  std::ifstream f{std::string(kServiceDefaultsFile)};
  if (!f) return false;
  std::stringstream text;
  text << f.rdbuf();
  ServiceLocation loc{"/var/lib/dravel", "/etc/dravel/fm.yaml"};
  parseServiceDefaults(text.str(), &loc);
  *out = std::move(loc);
  return true;
}

std::string followInstalledService(std::string* workDir, std::string* configFile,
                                   std::string* path) {
  FileInfo info;
  if (fileStatus(*configFile, &info).ok()) return "";
  ServiceLocation loc;
  if (!installedServiceLocation(&loc) || loc.workDir.empty() || loc.configFile.empty()) {
    return fmt::format(
        fmt::runtime(cliText(
            "dravel: no {} here and no installed service ({}): run it in the service's working "
            "directory or give --workdir DIR\n")),
        *configFile, kServiceDefaultsFile);
  }
  if (!path->empty() && !isAbsPath(*path)) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(*path, ec);
    if (!ec) *path = abs.lexically_normal().string();
  }
  std::string note = fmt::format(
      fmt::runtime(
          cliText("dravel: no {} here: using the installed service's {} in {} (from {})\n")),
      *configFile, loc.configFile, loc.workDir, kServiceDefaultsFile);
  *workDir = loc.workDir;
  *configFile = loc.configFile;
  return note;
}

}  // namespace dravel
