#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/subprocess.h"

namespace dravel {
namespace {

CommandLimits limitsOf(std::chrono::milliseconds timeout,
                       std::chrono::milliseconds killGrace = std::chrono::milliseconds(5000)) {
  CommandLimits l;
  l.timeout = timeout;
  l.killGrace = killGrace;
  return l;
}

TEST(RunShellCommand, ReportsExitStatusAndOutput) {
  struct Case {
    const char* command;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", 0, "out\nerr\n"},
      {"printf partial; exit 3", 3, "partial"},
      {"exit 127", 127, ""},
      {"read line; echo \"[$line]\"", 0, "[]\n"},  // stdin is empty
  };
  for (const Case& c : cases) {
    const CommandResult r = runShellCommand(c.command);
    ASSERT_TRUE(r.startError.ok()) << r.startError.text();
    EXPECT_TRUE(r.exited) << c.command;
    EXPECT_EQ(r.exitStatus, c.status) << c.command;
    EXPECT_EQ(r.ok(), c.status == 0) << c.command;
    EXPECT_EQ(r.outputTail, c.output) << c.command;
    EXPECT_EQ(r.describe(), "exit " + std::to_string(c.status));
  }
}

TEST(RunShellCommand, ReportsTerminatingSignal) {
  const CommandResult r = runShellCommand("echo before; kill -KILL $$");
  ASSERT_TRUE(r.startError.ok());
  EXPECT_FALSE(r.exited);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_EQ(r.describe(), "signal 9 (SIGKILL)");
  EXPECT_EQ(r.outputTail, "before\n");
}

TEST(RunShellCommand, ReportsAShellThatCannotStart) {
  const CommandResult missing = runShellCommand("dravel-no-such-shell", "true");
  const CommandResult notExecutable = runShellCommand("/dev/null", "true");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(notExecutable.ok());
  const char* emulator = std::getenv("DRAVEL_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    // qemu-user runs posix_spawn's child as a plain fork, so the parent never
    // learns of a failed exec; the child's exit status still fails the run.
    GTEST_SKIP() << "start errors are not reported under " << emulator;
  }
  EXPECT_FALSE(missing.startError.ok());
  EXPECT_NE(missing.describe().find("dravel-no-such-shell"), std::string::npos)
      << missing.describe();
  EXPECT_FALSE(notExecutable.startError.ok());
}

TEST(RunShellCommand, GivesTheCommandItsVariables) {
  ::setenv("DRAVEL_TEST_REPLACED", "service", 1);
  const CommandResult r = runShellCommand(
      "printf '%s|%s|%s' \"$DRAVEL_TEST_REPLACED\" \"$DRAVEL_TEST_ADDED\" \"${PATH:+path}\"", {},
      {{"DRAVEL_TEST_REPLACED", "command"}, {"DRAVEL_TEST_ADDED", "a 'b' $c\nd"}});
  ::unsetenv("DRAVEL_TEST_REPLACED");
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.outputTail, "command|a 'b' $c\nd|path");
}

TEST(RunShellCommand, KeepsTheLastPartOfLongOutput) {
  // 200,000 numbered lines of 7 bytes: far beyond the limit.
  const CommandResult r = runShellCommand(
      "i=0; while [ $i -lt 200000 ]; do "
      "printf '%06d\\n' $i; i=$((i+1)); done");
  ASSERT_TRUE(r.ok()) << r.describe();
  ASSERT_EQ(r.outputTail.size(), kOutputTailLimit);
  std::string want;
  for (int i = 0; i < 200000; ++i) {
    char line[16];
    snprintf(line, sizeof line, "%06d\n", i);
    want += line;
  }
  EXPECT_EQ(r.outputTail, want.substr(want.size() - kOutputTailLimit));
}

TEST(RunShellCommand, ChildInheritsOnlyStandardDescriptors) {
  // Opened without close-on-exec on purpose: the child must still not see it.
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  const int leaky = ::fcntl(devNull, F_DUPFD, 100);
  ::close(devNull);
  ASSERT_GE(leaky, 100);
  const CommandResult r = runShellCommand("ls /proc/self/fd");
  ::close(leaky);
  ASSERT_TRUE(r.ok()) << r.describe() << r.outputTail;
  // ls itself opens one descriptor for the directory it lists.
  std::istringstream in(r.outputTail);
  std::set<int> fds;
  for (int fd; in >> fd;) fds.insert(fd);
  EXPECT_EQ(fds.count(leaky), 0u) << r.outputTail;
  for (int fd : fds) EXPECT_LE(fd, 3) << r.outputTail;
}

TEST(RunShellCommand, StartsWithDefaultSignalsAndMask) {
  // Block and ignore as a daemon's threads do; the command must not inherit it.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &oldPipe), 0);

  const CommandResult term = runShellCommand("kill -TERM $$; sleep 5; exit 0");
  const CommandResult pipe = runShellCommand("kill -PIPE $$; sleep 5; exit 0");

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(term.termSignal, SIGTERM) << term.describe();
  EXPECT_EQ(pipe.termSignal, SIGPIPE) << pipe.describe();
}

TEST(RunShellCommand, BackgroundChildDoesNotHoldTheCaller) {
  // The grandchild keeps the output pipe open long after the shell exits;
  // the result must come when the shell ends, with what it wrote.
  const CommandResult r = runShellCommand("echo started; sleep 60 & echo done");
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.outputTail, "started\ndone\n");
}

TEST(RunShellCommand, ConcurrentCallsKeepTheirOwnOutput) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 20;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string want = std::to_string(t) + ":" + std::to_string(i) + "\n";
        const CommandResult r = runShellCommand("echo " + want.substr(0, want.size() - 1));
        if (!r.ok() || r.outputTail != want) failures[t] += r.describe() + " " + r.outputTail;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// Values reach the command as one literal word, whatever they hold.
TEST(ShellWord, ValuesReachTheCommandLiterally) {
  const std::string values[] = {
      "",        "plain", "with blank", "it's",  "a'b'c", "$(touch x)", "`id`",
      "a;b&c|d", "\\\\x", "*",          "\"q\"", "-n",    "$HOME",
  };
  for (const std::string& v : values) {
    const CommandResult r = runShellCommand("printf %s " + shellWord(v));
    ASSERT_TRUE(r.ok()) << v << ": " << r.describe();
    EXPECT_EQ(r.outputTail, v);
  }
}

}  // namespace
}  // namespace dravel

namespace dravel {
namespace {

// Running, not a zombie left for a parent that does not reap.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(RunShellCommandLimits, TheCommandLeadsAGroupOfItsOwn) {
  const CommandResult r =
      runShellCommand("test \"$(ps -o pgid= -p $$ | tr -d ' ')\" = \"$$\"", CommandLimits{});
  EXPECT_TRUE(r.ok()) << r.describe() << r.outputTail;
}

TEST(RunShellCommandLimits, EndsACommandAtItsLimit) {
  struct Case {
    const char* what;
    const char* command;
    int signal;  // what ended the shell
  };
  // Limits short enough not to hold the suite, long enough for the shell to
  // set its trap first; generous bounds: a missing limit would hold the call
  // for 30 s.
  const Case cases[] = {
      {"SIGTERM ends it", "echo started; sleep 30", SIGTERM},
      {"SIGTERM ignored: SIGKILL after the grace", "trap '' TERM; echo started; sleep 30", SIGKILL},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const CommandResult r = runShellCommand(
        c.command, limitsOf(std::chrono::milliseconds(300), std::chrono::milliseconds(200)));
    const double took = secondsSince(start);
    ASSERT_TRUE(r.startError.ok()) << c.what;
    EXPECT_TRUE(r.timedOut) << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.termSignal, c.signal) << c.what;
    EXPECT_EQ(r.describe(), "timeout after 300 ms") << c.what;
    EXPECT_EQ(r.outputTail, "started\n") << c.what;
    EXPECT_GE(took, 0.25) << c.what;
    EXPECT_LT(took, 15) << c.what;
  }
}

// A configured limit is whole seconds and is reported so.
TEST(RunShellCommandLimits, DescribesATimeoutInTheLimitsUnit) {
  const struct {
    std::chrono::milliseconds limit;
    const char* text;
  } cases[] = {
      {std::chrono::seconds(1), "timeout after 1 s"},
      {std::chrono::seconds(90), "timeout after 90 s"},
      {std::chrono::milliseconds(1500), "timeout after 1500 ms"},
  };
  for (const auto& c : cases) {
    CommandResult r;
    r.timedOut = true;
    r.limit = c.limit;
    EXPECT_EQ(r.describe(), c.text);
  }
}

TEST(RunShellCommandLimits, WhatTheShellStartedEndsWithIt) {
  char dir[] = "/tmp/dravel-subprocess-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pidFile = std::string(dir) + "/pid";
  // The background sleep ignores SIGTERM, so only the group's SIGKILL ends it.
  const CommandResult r =
      runShellCommand("(trap '' TERM; exec sleep 30) & echo $! > " + pidFile + "; wait",
                      limitsOf(std::chrono::milliseconds(300), std::chrono::milliseconds(200)));
  EXPECT_TRUE(r.timedOut);
  std::ifstream in(pidFile);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // Reparented to init once the shell ended; gone once that reaped it.
  const auto start = std::chrono::steady_clock::now();
  while (alive(child) && secondsSince(start) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(alive(child)) << "the background command outlived its limit";
  ::unlink(pidFile.c_str());
  ::rmdir(dir);
}

// A service killed while commands run leaves none behind: the shells get
// SIGTERM, what they started in their groups too, and what refuses it
// SIGKILL after the grace time.
TEST(RunShellCommandLimits, CommandsEndWithAKilledService) {
  char dir[] = "/tmp/dravel-subprocess-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pidFile = std::string(dir) + "/pids";
  const std::string commands[] = {
      "echo $$ >> " + pidFile + "; sleep 30; echo after",
      "(trap '' TERM; exec sleep 30) & echo $$ $! >> " + pidFile + "; wait",
  };
  const pid_t service = ::fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    std::thread other([&] { runShellCommand(commands[1]); });
    runShellCommand(commands[0]);
    ::_exit(0);
  }
  std::vector<pid_t> pids;
  const auto start = std::chrono::steady_clock::now();
  while (pids.size() < 3 && secondsSince(start) < 30) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(pidFile);
    pids.clear();
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  ASSERT_EQ(pids.size(), 3u);
  ::kill(service, SIGKILL);
  ::waitpid(service, nullptr, 0);
  const auto killed = std::chrono::steady_clock::now();
  for (pid_t p : pids) {
    while (alive(p) && secondsSince(killed) < 30) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(alive(p)) << p << " outlived the service";
  }
  ::unlink(pidFile.c_str());
  ::rmdir(dir);
}

TEST(RunShellCommandLimits, ACommandWithinItsLimitIsUntouched) {
  const CommandResult r = runShellCommand("echo quick", limitsOf(std::chrono::seconds(30)));
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.outputTail, "quick\n");
}

}  // namespace
}  // namespace dravel
