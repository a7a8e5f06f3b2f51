#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/subprocess.h"
#include "platform/win32.h"

namespace dravel {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// The job objects of the commands running now: a job holds the shell and
// everything it starts, as a process group does on Linux.
struct RunningCommands {
  std::mutex mu;
  std::condition_variable changed;
  std::set<HANDLE> jobs;  // guarded by mu
  bool stopping = false;  // guarded by mu; set once, by the stop
};

RunningCommands& running() {
  // Never destroyed: runners may still be ending while the process exits.
  static auto* const r = new RunningCommands;
  return *r;
}

void unregisterJob(HANDLE job) {
  RunningCommands& r = running();
  {
    std::lock_guard lock(r.mu);
    r.jobs.erase(job);
  }
  r.changed.notify_all();
}

bool jobEmpty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return true;
  }
  return info.ActiveProcesses == 0;
}

// The exit status a job's processes get when a time limit or the stop ends
// them: what a console program ended by Ctrl-C reports.
constexpr UINT kEndedStatus = STATUS_CONTROL_C_EXIT;

// Output beyond the limit drops its oldest bytes; trimming in batches keeps
// the cost linear in the output size.
void appendTail(std::string& tail, const char* data, std::size_t n) {
  tail.append(data, n);
  if (tail.size() > 2 * kOutputTailLimit) tail.erase(0, tail.size() - kOutputTailLimit);
}

// Reads what the pipe holds now, never waiting. Returns false at its end.
bool drain(HANDLE pipe, std::string& tail) {
  char buf[16384];
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr)) return false;
    appendTail(tail, buf, n);
  }
}

// The program file for `shell`: a name without a separator is looked up as
// the system would (application directory, system directories, PATH).
std::optional<std::wstring> findProgram(const std::string& shell) {
  const std::wstring name = win32::wide(shell);
  wchar_t found[MAX_PATH + 1];
  const DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH + 1, found, nullptr);
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  return std::wstring(found, n);
}

// The service's environment with `env` put in, as CreateProcessW takes it;
// empty when there is nothing to add (the child inherits the service's).
// Names compare without regard to case, as Windows does.
std::wstring environmentBlock(const CommandEnvironment& env) {
  if (env.empty()) return {};
  std::vector<std::wstring> names;
  for (const auto& [n, v] : env) names.push_back(win32::wide(n));
  std::wstring block;
  if (wchar_t* all = ::GetEnvironmentStringsW(); all != nullptr) {
    for (const wchar_t* e = all; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      // "=C:=C:\dir" entries keep the per-drive directories: their name
      // starts with '='.
      const std::wstring_view name = entry.substr(0, entry.find(L'=', 1));
      bool replaced = false;
      for (const std::wstring& n : names) {
        replaced = replaced ||
                   (n.size() == name.size() && ::_wcsnicmp(n.data(), name.data(), n.size()) == 0);
      }
      if (replaced) continue;
      block += entry;
      block += L'\0';
    }
    ::FreeEnvironmentStringsW(all);
  }
  for (std::size_t i = 0; i < env.size(); ++i) {
    block += names[i] + L"=" + win32::wide(env[i].second);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

ShellGrammar shellGrammar() { return ShellGrammar::kCmd; }

std::string shellWord(std::string_view value) { return cmdWord(value); }

std::string CommandResult::describe() const {
  if (!startError.ok()) return startError.text();
  if (timedOut) {
    if (limit % std::chrono::seconds(1) != std::chrono::milliseconds(0)) {
      return fmt::format("timeout after {} ms", limit.count());
    }
    return fmt::format("timeout after {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  if (exited) return fmt::format("exit {}", exitStatus);
  return fmt::format("signal {}", termSignal);
}

CommandResult runShellCommand(const std::string& command, const CommandLimits& limits,
                              const CommandEnvironment& env) {
  const char* comspec = std::getenv("ComSpec");
  return runShellCommand(comspec != nullptr && *comspec != '\0' ? comspec : "cmd.exe", command,
                         limits, env);
}

CommandResult runShellCommand(const std::string& shell, const std::string& command,
                              const CommandLimits& limits, const CommandEnvironment& env) {
  CommandResult result;
  result.limit = limits.timeout;
  // cmd.exe ends a command at a line break, whatever quotes or escapes
  // stand before it: the rest would run as a command of its own.
  if (command.find_first_of("\r\n") != std::string::npos) {
    result.startError = Error::msg("the command holds a line break, which cmd.exe cannot take");
    return result;
  }
  const std::optional<std::wstring> program = findProgram(shell);
  if (!program) {
    result.startError = Error::fromErrno(fmt::format("не удалось запустить {}", shell), ENOENT);
    return result;
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readRaw = nullptr;
  HANDLE writeRaw = nullptr;
  if (!::CreatePipe(&readRaw, &writeRaw, &inherit, 0)) {
    result.startError = win32::fromLastError("pipe");
    return result;
  }
  Handle readEnd(readRaw);
  Handle writeEnd(writeRaw);
  ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) {
    nul.reset();
    result.startError = win32::fromLastError("open NUL");
    return result;
  }

  // Only these two handles go to the child, whatever else is inheritable
  // at this moment (the pipes of commands other threads start).
  HANDLE inherited[] = {nul.get(), writeEnd.get()};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
      !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    result.startError = win32::fromLastError("process attributes");
    return result;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();

  // /D: no AutoRun commands from the registry; /V:OFF: "!" expands
  // nothing; /S /C "...": the outer quotes go, the command stays as it is.
  std::wstring line = L"\"" + *program + L"\" /D /V:OFF /S /C \"" + win32::wide(command) + L"\"";

  std::wstring block = environmentBlock(env);

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) {
    ::DeleteProcThreadAttributeList(attrs);
    result.startError = win32::fromLastError("job object");
    return result;
  }
  // Whatever the command leaves running ends with its job, also when the
  // service itself ends.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION jobLimits{};
  jobLimits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &jobLimits,
                            sizeof jobLimits);

  PROCESS_INFORMATION pi{};
  bool started = false;
  bool refused = false;
  DWORD startCode = 0;
  {
    // Started and registered under one hold of the lock, so the stop either
    // sees the job or keeps the command from starting.
    RunningCommands& r = running();
    std::lock_guard lock(r.mu);
    if (r.stopping) {
      refused = true;
    } else {
      // Suspended until it is in its job, so nothing it starts escapes.
      started =
          ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                               EXTENDED_STARTUPINFO_PRESENT,
                           block.empty() ? nullptr : block.data(), nullptr, &si.StartupInfo, &pi);
      if (!started) {
        startCode = ::GetLastError();
      } else if (!::AssignProcessToJobObject(job.get(), pi.hProcess)) {
        startCode = ::GetLastError();
        ::TerminateProcess(pi.hProcess, kEndedStatus);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        started = false;
      } else {
        r.jobs.insert(job.get());
      }
    }
  }
  ::DeleteProcThreadAttributeList(attrs);
  writeEnd.reset();
  nul.reset();
  if (refused) {
    result.startError = Error::msg("the service is stopping");
    return result;
  }
  if (!started) {
    result.startError = win32::fromCode(fmt::format("не удалось запустить {}", shell), startCode);
    return result;
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  ::ResumeThread(thread.get());
  if (limits.started) limits.started(static_cast<std::int64_t>(pi.dwProcessId));

  // Output is collected until the shell itself ends: something it left
  // running with the pipe open cannot hold the caller.
  std::optional<Clock::time_point> termAt;
  if (limits.timeout.count() > 0) termAt = Clock::now() + limits.timeout;
  bool pipeOpen = true;
  for (;;) {
    if (termAt && Clock::now() >= *termAt) {
      // Windows has no terminate request a console command must answer:
      // the job ends at once.
      ::TerminateJobObject(job.get(), kEndedStatus);
      result.timedOut = true;
      termAt.reset();
    }
    const DWORD w = ::WaitForSingleObject(process.get(), 20);
    if (pipeOpen) pipeOpen = drain(readEnd.get(), result.outputTail);
    if (w != WAIT_TIMEOUT) break;
  }
  if (pipeOpen) drain(readEnd.get(), result.outputTail);
  if (result.outputTail.size() > kOutputTailLimit) {
    result.outputTail.erase(0, result.outputTail.size() - kOutputTailLimit);
  }
  // As on Linux after a time limit or at the stop, what the shell started
  // has the grace time, then ends.
  bool stopping;
  {
    RunningCommands& r = running();
    std::lock_guard lock(r.mu);
    stopping = r.stopping;
  }
  if (result.timedOut || stopping) {
    const Clock::time_point killAt = Clock::now() + limits.killGrace;
    while (!jobEmpty(job.get()) && Clock::now() < killAt) ::Sleep(20);
    ::TerminateJobObject(job.get(), kEndedStatus);
  }
  DWORD code = 0;
  const bool gotCode = ::GetExitCodeProcess(process.get(), &code);
  unregisterJob(job.get());
  if (!gotCode) {
    result.startError = win32::fromLastError("exit status");
    return result;
  }
  result.exited = true;
  result.exitStatus = static_cast<int>(code);
  return result;
}

void terminateRunningCommands(std::chrono::milliseconds grace) {
  RunningCommands& r = running();
  std::unique_lock lock(r.mu);
  r.stopping = true;
  // Windows has no terminate request a console command must answer: the
  // commands have the grace time to end by themselves, then their jobs end.
  if (r.changed.wait_for(lock, grace, [&] { return r.jobs.empty(); })) return;
  for (HANDLE job : r.jobs) ::TerminateJobObject(job, kEndedStatus);
  r.changed.wait_for(lock, std::chrono::seconds(1), [&] { return r.jobs.empty(); });
}

}  // namespace dravel
