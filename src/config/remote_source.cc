#include "config/remote_source.h"

#include <fmt/format.h>

namespace dravel {
namespace {

constexpr std::string_view kScheme = "sftp://";

std::string trimSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool isRemoteSource(std::string_view dir) { return dir.substr(0, kScheme.size()) == kScheme; }

std::string RemoteSource::origin() const {
  return fmt::format("sftp://{}@{}:{}", login, host, port);
}

std::string RemoteSource::url() const { return origin() + path; }

std::string RemoteSource::urlOf(std::string_view name) const {
  return path == "/" ? fmt::format("{}/{}", origin(), name)
                     : fmt::format("{}{}/{}", origin(), path, name);
}

Error parseRemoteSource(std::string_view url, RemoteSource* out) {
  *out = RemoteSource();
  if (!isRemoteSource(url)) return Error::msg("does not start with sftp://");
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return Error::msg("names no directory: sftp://login@host:port/path");
  }
  std::string_view authority = rest.substr(0, slash);
  out->path = trimSlashes(std::string(rest.substr(slash)));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) {
    return Error::msg("names no login: sftp://login@host:port/path");
  }
  const std::string_view user = authority.substr(0, at);
  if (user.find(':') != std::string_view::npos) {
    return Error::msg(
        "holds a password: give it in password_file (or use key_file or agent) in source_sftp");
  }
  out->login = std::string(user);
  std::string_view hostPort = authority.substr(at + 1);
  std::string_view host = hostPort;
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return Error::msg("has an unclosed [ in its host");
    host = hostPort.substr(0, close + 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::msg("has text after its host");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return Error::msg("names no host");
  if (port.empty()) port = "22";
  for (char c : port) {
    if (c < '0' || c > '9') return Error::msg(fmt::format("port \"{}\" is not a number", port));
  }
  out->host = std::string(host);
  out->port = std::string(port);
  return Error();
}

SFTPupload serverOf(const ScanGroup& group, const RemoteSource& source) {
  SFTPupload s = group.SourceSFTP;
  s.IPServer = source.host;
  s.Port = source.port;
  s.Login = source.login;
  s.Folder.clear();
  return s;
}

bool parseRemoteAfter(std::string_view text, RemoteAfter* out) {
  *out = RemoteAfter();
  if (text.empty() || text == "keep") return true;
  if (text == "delete") {
    out->kind = RemoteAfter::Kind::kDelete;
    return true;
  }
  constexpr std::string_view kMove = "move:";
  if (text.substr(0, kMove.size()) != kMove) return false;
  std::string dir = trimSlashes(std::string(text.substr(kMove.size())));
  if (dir.empty() || dir.front() != '/') return false;
  out->kind = RemoteAfter::Kind::kMove;
  out->moveTo = std::move(dir);
  return true;
}

}  // namespace dravel
