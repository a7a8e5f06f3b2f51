#include <gtest/gtest.h>
#include <pty.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_test_util.h"
#include "logging/logger.h"
#include "logging/standard_error.h"

namespace dravel {
namespace {

using logtest::utc;

using logtest::Captured;
using logtest::CaptureSink;
using logtest::fixedMoment;

// Reads what arrived at the terminal's master side so far.
std::string drain(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(master, &set);
    // A zero timeout only polls, so the loop ends when nothing is waiting instead of blocking in
    // read.
    timeval tv{0, 0};
    if (::select(master + 1, &set, nullptr, nullptr, &tv) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(LoggerTerminalTest, ColouredFormOnATerminalUntilTheOutputChanges) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);  // no \n to \r\n translation
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  detail::setStandardErrorFd(slave);

  auto captured = std::make_shared<Captured>();
  {
    Logger logger;
    logger.setClock(fixedMoment);
    logger.warningw("hi", "k", "v w");
    // The terminal decision stays cached; lineLocked picks the plain form because a sink is now
    // set.
    logger.setSink(std::make_unique<CaptureSink>(captured));
    logger.info("later");
  }
  detail::setStandardErrorFd(STDERR_FILENO);
  const std::string got = drain(master);
  ::close(slave);
  ::close(master);

  // The 12 s of fixedMoment show as [0012], and 42 spaces fill the two-letter message to 44
  // columns.
  EXPECT_EQ(got, "\x1b[33mWARN\x1b[0m[0012] hi" + std::string(42, ' ') + " " +
                     " \x1b[33mk\x1b[0m=\"v w\"\n");
  ASSERT_EQ(captured->lines.size(), 1u);
  EXPECT_EQ(captured->lines[0].rfind("time=", 0), 0u);
}

// Set when the thread that last wrote through a ThreadEndSink ends.
struct ThreadEnd {
  std::atomic<bool>* ended = nullptr;
  ~ThreadEnd() {
    if (ended != nullptr) ended->store(true);
  }
};
thread_local ThreadEnd tThreadEnd;

class ThreadEndSink : public LogSink {
 public:
  ThreadEndSink(std::atomic<int>& written, std::atomic<bool>& ended)
      : written_(written), ended_(ended) {}
  Error write(std::string_view) override {
    tThreadEnd.ended = &ended_;
    ++written_;
    return Error();
  }

 private:
  std::atomic<int>& written_;
  std::atomic<bool>& ended_;
};

// The process ends right after the seal; the logger's own thread must not
// be waiting then (an emulator may cut it off in a wait and hang on the end).
// Here only: the C library ends a thread's thread_local objects before its
// join returns, which MinGW's does not promise, so there the check cannot
// tell.
TEST(LoggerWritingTest, TheLingeringWriterEndsAtTheSeal) {
  std::atomic<int> written{0};
  std::atomic<bool> ended{false};
  Logger logger;
  logger.setSink(std::make_unique<ThreadEndSink>(written, ended));
  logger.setLinger(std::chrono::milliseconds(1));
  logger.info("by the lingering writer");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (written.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(written.load(), 1);
  EXPECT_FALSE(ended.load());
  logger.seal(std::chrono::seconds(5));
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace dravel
