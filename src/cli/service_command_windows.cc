#include <fmt/format.h>
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "cli/service_command.h"
#include "logging/logger.h"
#include "platform/reload_event.h"
#include "platform/win32.h"
#include "platform/windows_service.h"

namespace dravel {
namespace {

// How long start and stop wait for the service to get there.
constexpr int kServiceWaitSeconds = 60;

std::string absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(win32::wide(path), ec);
  return ec ? path : win32::utf8(p.lexically_normal().wstring());
}

std::string programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) return win32::utf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// The event log takes the service's warnings and errors; the log file keeps
// every record as before.
void toEventLog(Level level, std::string_view tail) {
  writeEventLog(level == Level::kWarning ? EventKind::kWarning : EventKind::kError, tail);
}

int serviceBody(void* arg) {
  const CommandLine& cl = *static_cast<const CommandLine*>(arg);
  log.setSevereTap(toEventLog);
  listenForReloads(cl.configFile);
  RunOptions options;
  options.configFile = cl.configFile;
  return runDravel(options);
}

int failed(std::string_view what, const Error& err) {
  fmt::print(stderr, "dravel service {}: {}\n", what, err);
  return 1;
}

}  // namespace

int runServiceCommand(const CommandLine& cl) {
  const std::string& action = cl.serviceAction;
  if (action == "run") {
    if (Error err = runAsService(serviceBody, const_cast<CommandLine*>(&cl)); !err.ok()) {
      return failed(action, err);
    }
    return 0;
  }
  Error err;
  if (action == "install") {
    ServiceSetup setup;
    setup.program = programPath();
    setup.workDir = absolute(".");
    setup.configFile = cl.configFile;
    setup.account = cl.account;
    setup.password = cl.password;
    err = installService(setup);
    if (err.ok()) {
      fmt::print("dravel service installed: runs {} in {} as {}\n", setup.configFile, setup.workDir,
                 setup.account.empty() ? kVirtualAccount : setup.account);
    }
  } else if (action == "uninstall") {
    err = uninstallService();
  } else if (action == "start") {
    err = startService(kServiceWaitSeconds);
  } else if (action == "stop") {
    err = stopService(kServiceWaitSeconds);
  }
  return err.ok() ? 0 : failed(action, err);
}

int runReloadCommand(const CommandLine& cl) {
  if (Error err = requestReload(absolute(cl.configFile)); !err.ok()) {
    fmt::print(stderr, "dravel reload: {}\n", err);
    return 1;
  }
  return 0;
}

void listenForReloads(const std::string& configFile) {
  if (Error err = listenForReloadRequests(absolute(configFile)); !err.ok()) {
    fmt::print(stderr, "dravel: `dravel reload` cannot reach this run: {}\n", err);
  }
}

}  // namespace dravel
