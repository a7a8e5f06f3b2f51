#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/error_history.h"
#include "logging/init_logger.h"
#include "logging/log_test_util.h"

namespace dravel {
namespace {

using logtest::readFile;
using logtest::ScopedTimeZone;
using logtest::ScratchDir;
using logtest::StderrCapture;
using logtest::utc;

using logtest::Captured;
using logtest::CaptureSink;
using logtest::fixedMoment;

class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : captured(std::make_shared<Captured>()) {
    logger.setClock(fixedMoment);
    logger.setSink(std::make_unique<CaptureSink>(captured));
  }
  ScopedTimeZone tz{testutil::kMoscow};
  std::shared_ptr<Captured> captured;
  Logger logger;
};

// Counts how often the message of a record is actually built.
struct Counted {
  int* builds;
};

}  // namespace
}  // namespace dravel

template <>
struct fmt::formatter<dravel::Counted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const dravel::Counted& c, Ctx& ctx) const {
    ++*c.builds;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace dravel {
namespace {

TEST_F(LoggerTest, ThresholdLetsThroughTheLevelsOfItsSetting) {
  struct Case {
    Level threshold;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {Level::kError, {"error"}},
      {Level::kInfo, {"error", "warning", "info"}},
      {Level::kDebug, {"error", "warning", "info", "debug"}},
  };
  for (const Case& c : cases) {
    captured->lines.clear();
    logger.setThreshold(c.threshold);
    logger.error("error");
    logger.warning("warning");
    logger.info("info");
    logger.debug("debug");
    std::vector<std::string> msgs;
    for (const std::string& line : captured->lines) {
      msgs.push_back(line.substr(line.find("msg=") + 4, line.size() - line.find("msg=") - 5));
    }
    EXPECT_EQ(msgs, c.written) << "threshold " << static_cast<int>(c.threshold);
  }
}

TEST_F(LoggerTest, RecordBelowThresholdIsNeverBuilt) {
  int builds = 0;
  logger.setThreshold(Level::kInfo);
  logger.debugf("{}", Counted{&builds});
  EXPECT_EQ(builds, 0);
  EXPECT_TRUE(captured->lines.empty());
  logger.infof("{}", Counted{&builds});
  EXPECT_EQ(builds, 1);
  ASSERT_EQ(captured->lines.size(), 1u);
}

TEST_F(LoggerTest, CallForms) {
  logger.info("plain text");
  logger.infoln("Ошибка", "/a/b", 42, Error::msg("boom"), true);
  logger.warningf("n={} s={}", 3, "q");
  logger.infow("Файл скопирован", "src", "/in/a", "dst", "/out/a", "size", 5, "err",
               Error::msg("x y"));
  const std::string t = "time=\"2019-09-27T14:05:09+03:00\" ";
  const std::vector<std::string> want = {
      t + "level=info msg=\"plain text\"\n",
      t + "level=info msg=\"Ошибка /a/b 42 boom true\"\n",
      t + "level=warning msg=\"n=3 s=q\"\n",
      t + "level=info msg=\"Файл скопирован\" dst=/out/a err=\"x y\" size=5 src=/in/a\n",
  };
  EXPECT_EQ(captured->lines, want);
}

// What the severe-record tap was given, in order.
std::vector<std::pair<Level, std::string>>* gTapped = nullptr;
void tapInto(Level level, std::string_view tail) { gTapped->emplace_back(level, tail); }

TEST_F(LoggerTest, SevereTapSeesWarningsAndErrorsWithTheirTextAndTheLineStillGoesOut) {
  std::vector<std::pair<Level, std::string>> tapped;
  gTapped = &tapped;
  logger.setThreshold(Level::kDebug);
  logger.setSevereTap(tapInto);
  logger.debug("d");
  logger.info("i");
  logger.warningw("w", "path", "/in/a");
  logger.error("e");
  logger.setSevereTap(nullptr);
  logger.error("after");
  const std::vector<std::pair<Level, std::string>> want = {
      {Level::kWarning, "level=warning msg=w path=/in/a\n"},
      {Level::kError, "level=error msg=e\n"},
  };
  EXPECT_EQ(tapped, want);
  EXPECT_EQ(captured->lines.size(), 5u);
}

TEST_F(LoggerTest, LayoutFromConfigure) {
  logger.configure(Level::kDebug, "%Y-%m-%d %H:%M:%S", std::make_unique<CaptureSink>(captured));
  logger.debug("x");
  ASSERT_EQ(captured->lines.size(), 1u);
  EXPECT_EQ(captured->lines[0], "time=\"2019-09-27 14:05:09\" level=debug msg=x\n");
}

// Each line carries the time it was made at, to the second, whatever order
// the clock gives and whatever layout was set in between.
TEST_F(LoggerTest, EachLineHasItsOwnSecondAndLayout) {
  std::vector<int> millis = {500, 900, 1100, 700, 700};
  std::size_t next = 0;
  logger.setClock([&] {
    Moment m = fixedMoment();
    m.wall = utc(2019, 9, 27, 11, 5, 9, 0) + std::chrono::milliseconds(millis[next++]);
    return m;
  });
  for (int i = 0; i < 4; ++i) logger.info("x");
  logger.configure(Level::kInfo, "%Y-%m-%d %H:%M:%S", std::make_unique<CaptureSink>(captured));
  logger.info("x");
  std::vector<std::string> times;
  for (const std::string& l : captured->lines) times.push_back(l.substr(0, l.find(" level=")));
  EXPECT_EQ(times, (std::vector<std::string>{
                       "time=\"2019-09-27T14:05:09+03:00\"", "time=\"2019-09-27T14:05:09+03:00\"",
                       "time=\"2019-09-27T14:05:10+03:00\"", "time=\"2019-09-27T14:05:09+03:00\"",
                       "time=\"2019-09-27 14:05:09\""}));
}

TEST_F(LoggerTest, FailedWriteGoesToStandardErrorAndNextLineTriesAgain) {
  ScratchDir dir;
  StderrCapture err(dir / "stderr");
  captured->failNext = 1;
  logger.info("lost");
  logger.info("kept");
  EXPECT_EQ(err.text(), "Failed to write to log, disk full\n");
  ASSERT_EQ(captured->lines.size(), 1u);
  EXPECT_NE(captured->lines[0].find("msg=kept"), std::string::npos);
}

// A sink that holds every write until it is opened, and records the batches
// the logger hands it.
class GateSink : public LogSink {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    std::vector<std::vector<std::string>> batches;
  };
  explicit GateSink(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Error write(std::string_view line) override {
    std::vector<Error> r(1);
    writeLines({std::string(line)}, r);
    return r[0];
  }
  void writeLines(const std::vector<std::string>& lines, std::vector<Error>& results) override {
    std::unique_lock lock(s_->mu);
    ++s_->entered;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->open; });
    std::vector<std::string> msgs;
    for (const std::string& l : lines) msgs.push_back(l.substr(l.find("msg=") + 4));
    s_->batches.push_back(msgs);
    for (Error& e : results) e = Error();
  }

 private:
  std::shared_ptr<State> s_;
};

void waitEntered(GateSink::State& s) {
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.entered > 0; });
}

void openGate(GateSink::State& s) {
  std::lock_guard lock(s.mu);
  s.open = true;
  s.cv.notify_all();
}

// A logger whose first line, "one", is stuck in a shut gate on a thread of
// its own.
class StuckWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.setSink(std::make_unique<GateSink>(gate));
    first = std::thread([this] { logger.info("one"); });
    waitEntered(*gate);
  }
  void TearDown() override {
    openGate(*gate);
    if (first.joinable()) first.join();
  }

  Logger logger;
  std::shared_ptr<GateSink::State> gate = std::make_shared<GateSink::State>();
  std::thread first;
};

TEST_F(StuckWriterTest, LinesMadeWhileAnotherIsWrittenAreLeftToTheWriterAndGoOutTogether) {
  // The first line is stuck in the sink; these calls must not wait for it
  // (with a closed gate, waiting would never end).
  logger.info("two");
  logger.info("three");
  openGate(*gate);
  first.join();
  const std::vector<std::vector<std::string>> want = {{"one\n"}, {"two\n", "three\n"}};
  EXPECT_EQ(gate->batches, want);
}

// The process ends right after a seal: a write in flight is let finish, what
// waits is written by the sealing thread, and no write starts afterwards, as
// the end would cut it short. A writer stuck past the limit is not waited for.
TEST_F(StuckWriterTest, ASealWaitsForTheWriteInFlightAndLetsNoOtherBegin) {
  logger.info("two");
  std::thread sealer([&] { logger.seal(std::chrono::hours(1)); });
  openGate(*gate);
  sealer.join();
  first.join();
  logger.info("three");
  const std::vector<std::vector<std::string>> want = {{"one\n"}, {"two\n"}};
  EXPECT_EQ(gate->batches, want);
}

TEST_F(StuckWriterTest, ASealGivesUpOnAWriterStuckPastTheLimit) {
  logger.info("two");
  logger.seal(std::chrono::milliseconds(20));  // returns with the gate shut
  openGate(*gate);
  first.join();
  // The stuck writer stops after its own line: "two" waits with the seal.
  const std::vector<std::vector<std::string>> want = {{"one\n"}};
  EXPECT_EQ(gate->batches, want);
}

TEST_F(StuckWriterTest, ASettingsChangeLetsPendingLinesReachTheOldSinkFirst) {
  auto after = std::make_shared<Captured>();
  logger.info("two");
  std::thread change(
      [&] { logger.configure(Level::kInfo, "", std::make_unique<CaptureSink>(after)); });
  openGate(*gate);
  change.join();
  first.join();
  logger.info("three");
  std::vector<std::string> old;
  for (const auto& batch : gate->batches) old.insert(old.end(), batch.begin(), batch.end());
  EXPECT_EQ(old, (std::vector<std::string>{"one\n", "two\n"}));
  ASSERT_EQ(after->lines.size(), 1u);
  EXPECT_NE(after->lines[0].find("msg=three"), std::string::npos);
}

// A logger whose sink lets every write through at once, recording its
// batches.
class LoggerBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openGate(*gate);
    logger.setSink(std::make_unique<GateSink>(gate));
  }
  // The batches written so far, read while no write changes them.
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(gate->mu);
    return gate->batches;
  }

  Logger logger;
  std::shared_ptr<GateSink::State> gate = std::make_shared<GateSink::State>();
};

// A handled file's records go out with one write: held lines wait for the
// end of the hold (or a release), in order, and other threads' lines are not
// held back meanwhile. A hold inside a hold changes nothing; a fatal record
// writes what its thread held first.
TEST_F(LoggerBatchTest, HeldLinesGoOutTogetherAtTheEndOfTheHold) {
  {
    Logger::Hold hold(logger);
    logger.info("one");
    {
      Logger::Hold inner(logger);
      logger.info("two");
    }
    std::thread other([&] { logger.info("other"); });
    other.join();
    EXPECT_EQ(gate->batches, (std::vector<std::vector<std::string>>{{"other\n"}}));
    hold.release();
    logger.info("three");
    logger.debug("below the threshold");
    // Code that knows nothing of the hold puts what it holds out with its
    // own record; another logger's writeHeld does not.
    Logger().writeHeld();
    EXPECT_EQ(gate->batches.size(), 2u);
    logger.info("counted");
    logger.writeHeld();
    EXPECT_EQ(gate->batches.size(), 3u);
  }
  logger.info("four");
  const std::vector<std::vector<std::string>> want = {
      {"other\n"}, {"one\n", "two\n"}, {"three\n", "counted\n"}, {"four\n"}};
  EXPECT_EQ(gate->batches, want);
}

// With a linger, lines wait for company and go out in one write: at the
// flush, by the logger's own thread once the linger is over, at once when
// too many wait, when the linger is set to zero, when the logger goes and
// at the seal.
TEST_F(LoggerBatchTest, ALingeringLoggerWritesWaitingLinesTogether) {
  logger.setLinger(std::chrono::hours(1));
  logger.info("one");
  std::thread([&] { logger.info("two"); }).join();
  {
    Logger::Hold hold(logger);
    logger.info("three");
  }
  EXPECT_TRUE(batches().empty());
  logger.flush();
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"one\n", "two\n", "three\n"}}));

  // A burst is not kept back without end.
  for (int i = 0; i < 5000; ++i) logger.info(std::to_string(i));
  std::size_t written = 0;
  for (const auto& b : batches()) written += b.size();
  EXPECT_GT(written, 3u);
  logger.flush();
  std::vector<std::string> all;
  for (const auto& b : batches()) all.insert(all.end(), b.begin(), b.end());
  ASSERT_EQ(all.size(), 5003u);
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(all[3 + i], std::to_string(i) + "\n");

  logger.info("zero");
  const std::size_t before = batches().size();
  logger.setLinger(std::chrono::milliseconds(0));
  EXPECT_EQ(batches().size(), before + 1);
  EXPECT_EQ(batches().back(), std::vector<std::string>{"zero\n"});

  // The logger's own thread writes once the linger is over.
  logger.setLinger(std::chrono::milliseconds(1));
  logger.info("alone");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (batches().back() != std::vector<std::string>{"alone\n"} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(batches().back(), std::vector<std::string>{"alone\n"});

  {
    Logger gone;
    gone.setSink(std::make_unique<GateSink>(gate));
    gone.setLinger(std::chrono::hours(1));
    gone.info("gone");
  }
  EXPECT_EQ(batches().back(), std::vector<std::string>{"gone\n"});

  logger.setLinger(std::chrono::hours(1));
  logger.info("last");
  logger.seal(std::chrono::seconds(5));
  EXPECT_EQ(batches().back(), std::vector<std::string>{"last\n"});
}

// Lingering only in bursts: a line after a quiet spell goes out at once;
// one that follows a write within the linger waits for company.
TEST_F(LoggerBatchTest, ALoggerLingeringInBurstsWritesALoneLineAtOnce) {
  logger.setLinger(std::chrono::hours(1), /*onlyInBursts=*/true);
  logger.info("alone");
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"alone\n"}}));
  logger.info("follows");
  std::thread([&] { logger.info("another"); }).join();
  EXPECT_EQ(batches().size(), 1u);
  logger.flush();
  EXPECT_EQ(batches(),
            (std::vector<std::vector<std::string>>{{"alone\n"}, {"follows\n", "another\n"}}));

  // The plain linger keeps even the first line back.
  logger.setLinger(std::chrono::hours(1));
  logger.info("kept");
  EXPECT_EQ(batches().size(), 2u);
  logger.seal(std::chrono::seconds(5));
  EXPECT_EQ(batches().back(), std::vector<std::string>{"kept\n"});
}

TEST(LoggerFatalTest, HeldLinesGoOutBeforeTheFatalRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger logger;
        Logger::Hold hold(logger);
        logger.info("held");
        logger.fatal("the end");
      },
      ::testing::ExitedWithCode(1), "msg=held\n.*msg=\"the end\"");
}

TEST(LoggerDefaultsTest, WritesPlainLinesToStandardError) {
  ScopedTimeZone tz(testutil::kMoscow);
  ScratchDir dir;
  StderrCapture err(dir / "stderr");  // a file: not a terminal
  Logger logger;
  logger.setClock(fixedMoment);
  logger.debug("dropped at the default threshold");
  logger.infow("Статистика", "path", "/data/in/a.txt", "size", 1536);
  EXPECT_EQ(err.text(),
            "time=\"2019-09-27T14:05:09+03:00\" level=info msg=\"Статистика\" "
            "path=/data/in/a.txt size=1536\n");
}

TEST(LoggerFatalTest, WritesTheRecordAndExitsAtOnceWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const std::string marker = dir / "atexit-ran";
  static std::string markerPath;
  markerPath = marker;
  EXPECT_EXIT(
      {
        std::atexit([] { logtest::writeFile(markerPath, "ran"); });
        Logger logger;
        logger.fatalf("Не удалось загрузить {}: {}", "fm.yaml", "нет файла");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"Не удалось загрузить fm.yaml: нет файла\"");
  EXPECT_EQ(readFile(marker), "");  // no exit handlers ran
}

// A fatal record its output cannot take (a log file another user owns, a
// full disk) still reaches standard error after the failure's reason, and
// the lines made before it go out first.
TEST(LoggerFatalTest, ARecordTheOutputRefusesStillReachesStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto captured = std::make_shared<Captured>();
        Logger logger;
        logger.setClock(fixedMoment);
        logger.setSink(std::make_unique<CaptureSink>(captured));
        logger.info("before");
        captured->failNext = 1;
        logger.fatalf("Не удалось открыть {}", "dravel.db");
      },
      ::testing::ExitedWithCode(1),
      // Matchers, not a regex: Windows' gtest knows only simple expressions.
      ::testing::AllOf(::testing::StartsWith("Failed to write to log, disk full\ntime=\""),
                       ::testing::EndsWith("\" level=fatal msg=\"Не удалось открыть dravel.db\"\n"),
                       ::testing::Not(::testing::HasSubstr("before"))));
}

class ErrorReporterTest : public ::testing::Test {
 protected:
  ErrorReporterTest() : captured(std::make_shared<Captured>()) {
    log.setClock(fixedMoment);
    log.setSink(std::make_unique<CaptureSink>(captured));
  }
  ~ErrorReporterTest() override {
    log.setClock(nullptr);
    detail::resetLoggingForTest();
  }
  ScopedTimeZone tz{testutil::kMoscow};
  std::shared_ptr<Captured> captured;
};

TEST_F(ErrorReporterTest, ErrorlnAddsALineFeedThatShowsInTheLine) {
  errorln("Ошибка копирования файла", "/in/a.txt", Error::msg("permission denied"));
  const std::string msg = "Ошибка копирования файла /in/a.txt permission denied\n";
  ASSERT_FALSE(errorHistory.Get().empty());
  EXPECT_EQ(errorHistory.Get().back().Msg, msg);
  ASSERT_EQ(captured->lines.size(), 1u);
  EXPECT_EQ(captured->lines[0],
            "time=\"2019-09-27T14:05:09+03:00\" level=error "
            "msg=\"Ошибка копирования файла /in/a.txt permission denied\\n\"\n");
}

TEST_F(ErrorReporterTest, ErrorlnKeepsATrailingSpaceOfAnOperand) {
  errorln("Не удалось сохранить статистику в файл. ", Error::msg("disk full"));
  EXPECT_EQ(errorHistory.Get().back().Msg, "Не удалось сохранить статистику в файл.  disk full\n");
}

TEST_F(ErrorReporterTest, ErrorfAddsNoLineFeed) {
  errorf("Ошибка {} в {}", 5, "/x");
  EXPECT_EQ(errorHistory.Get().back().Msg, "Ошибка 5 в /x");
  ASSERT_EQ(captured->lines.size(), 1u);
  EXPECT_NE(captured->lines[0].find("level=error msg=\"Ошибка 5 в /x\"\n"), std::string::npos);
}

TEST(ErrorHistoryTest, KeepsTheNewestMaxCountOldestFirst) {
  for (int total : {11, 12}) {
    errorHistoryStore history(10);
    for (int i = 1; i <= total; ++i) history.Add("e" + std::to_string(i));
    const std::vector<errorHistoryItem> items = history.Get();
    ASSERT_EQ(items.size(), 10u) << total;
    for (int k = 0; k < 10; ++k) {
      EXPECT_EQ(items[k].Msg, "e" + std::to_string(total - 9 + k)) << total;
    }
    for (std::size_t k = 1; k < items.size(); ++k)
      EXPECT_LE(items[k - 1].Time.wall, items[k].Time.wall);
  }
}

TEST(ErrorHistoryTest, GetReturnsACopy) {
  errorHistoryStore history(10);
  history.Add("first");
  const std::vector<errorHistoryItem> before = history.Get();
  history.Add("second");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].Msg, "first");
  EXPECT_FALSE(before[0].Time.isZero());
  EXPECT_EQ(history.Get().size(), 2u);
}

}  // namespace
}  // namespace dravel
