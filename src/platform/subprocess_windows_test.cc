#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/subprocess.h"

namespace dravel {
namespace {

// Wine's cmd.exe expands %NAME% even where Windows' cmd.exe finds the name
// broken by the escape; that case is checked on Windows only.
bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(RunShellCommand, ReportsExitStatusAndOutput) {
  const CommandResult ok = runShellCommand("echo hello");
  ASSERT_TRUE(ok.ok()) << ok.describe();
  EXPECT_EQ(ok.outputTail, "hello\r\n");

  const CommandResult failed = runShellCommand("exit 3");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.exited);
  EXPECT_EQ(failed.exitStatus, 3);
  EXPECT_EQ(failed.describe(), "exit 3");
}

TEST(RunShellCommand, GivesTheCommandItsVariables) {
  ::SetEnvironmentVariableW(L"DRAVEL_TEST_REPLACED", L"service");
  // Names compare without regard to case, as Windows does.
  const CommandResult r =
      runShellCommand("echo %DRAVEL_TEST_REPLACED%^|%DRAVEL_TEST_ADDED%^|%SystemRoot:~0,0%x", {},
                      {{"dravel_test_replaced", "command"}, {"DRAVEL_TEST_ADDED", "a b"}});
  ::SetEnvironmentVariableW(L"DRAVEL_TEST_REPLACED", nullptr);
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.outputTail, "command|a b|x\r\n");
}

TEST(RunShellCommand, ReportsAShellThatCannotStart) {
  const CommandResult r = runShellCommand("no-such-shell-here", "echo x");
  EXPECT_FALSE(r.startError.ok());
  EXPECT_EQ(r.describe(), "не удалось запустить no-such-shell-here: No such file or directory");
}

TEST(RunShellCommand, RefusesALineBreakThatWouldStartAnotherCommand) {
  const CommandResult r = runShellCommand("echo a\r\necho b");
  EXPECT_FALSE(r.startError.ok());
  EXPECT_EQ(r.outputTail, "");
}

TEST(RunShellCommandLimits, EndsACommandAtItsLimit) {
  CommandLimits limits;
  limits.timeout = std::chrono::seconds(1);
  limits.killGrace = std::chrono::milliseconds(200);
  const CommandResult r = runShellCommand("ping -n 60 127.0.0.1 >NUL", limits);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.describe(), "timeout after 1 s");
}

// cmd.exe's echo prints its line as cmd.exe left it: after the escapes are
// gone, the value stands quoted as a program's argument, and nothing in it
// ran, redirected or expanded.
TEST(ShellWord, CmdTakesEveryValueLiterally) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"with blank", "\"with blank\""},
      {"a&echo HIT", "\"a&echo HIT\""},
      {"a|findstr x", "\"a|findstr x\""},
      {"a>out.txt", "\"a>out.txt\""},
      {"(x)^y", "\"(x)^y\""},
      {"%PATH%", "\"%PATH%\""},
      {"!PATH!", "\"!PATH!\""},
      {"x\" & echo HIT & \"", "\"x\\\" & echo HIT & \\\"\""},
      {"dir\\", "\"dir\\\\\""},
      {"", "\"\""},
  };
  for (const auto& [value, want] : cases) {
    if (value == "%PATH%" && underWine()) continue;
    const CommandResult r = runShellCommand("echo " + shellWord(value));
    ASSERT_TRUE(r.ok()) << value << ": " << r.describe();
    EXPECT_EQ(r.outputTail, want + "\r\n") << value;
  }
}

}  // namespace
}  // namespace dravel
