/*
 * Runs a logger against a pseudo-terminal to check the coloured line form, then gives it a
 * capturing sink and checks that a plain line follows. The loggers' standard error points at the
 * terminal meanwhile, so it is put back before the terminal closes.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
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

}  // namespace
}  // namespace dravel
