/*
 * Runs initLogger against real files in a scratch directory and compares the main log, files.log
 * and standard error with the expected text. The loggers and the once-per-process journal guard
 * are global, so the fixture resets them around each test; without that the journal would stay in
 * an earlier test's directory. Both logger clocks are fixed, which makes the time in a line
 * predictable, except in the concurrency test, which returns to real time. The two fatal cases run
 * as death tests because a fatal record ends the process.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/init_logger.h"
#include "logging/log_test_util.h"
#include "logging/logger.h"

namespace dravel {
namespace {

using logtest::readFile;
using logtest::ScopedTimeZone;
using logtest::ScratchDir;
using logtest::StderrCapture;
using logtest::utc;
using logtest::writeFile;

// 11:05:09 UTC, which the expected lines show as 14:05:09 because the fixture sets the zone to
// Europe/Moscow, three hours ahead on that date.
Moment fixedMoment() {
  Moment m;
  m.wall = utc(2019, 9, 27, 11, 5, 9);
  return m;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Members are destroyed after the destructor body, so the loggers close their files and the
// process leaves the scratch directory while dir is still alive. err needs the path of dir and
// must stay declared after it.
class InitLoggerTest : public ::testing::Test {
 protected:
  InitLoggerTest() {
    char buf[4096];
    oldCwd_ = ::getcwd(buf, sizeof buf);
    detail::resetLoggingForTest();
    log.setClock(fixedMoment);
    fileLog.setClock(fixedMoment);
  }
  ~InitLoggerTest() override {
    detail::resetLoggingForTest();
    detail::setLogFileClockForTest(nullptr);
    log.setClock(nullptr);
    fileLog.setClock(nullptr);
    if (::chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << oldCwd_;
  }

  LogSettings settings(const std::string& level, const std::string& filename) {
    LogSettings s;
    s.LevelName = level;
    s.Filename = filename;
    return s;
  }

  ScopedTimeZone tz{"Europe/Moscow"};
  ScratchDir dir;
  StderrCapture err{dir / "stderr.txt"};

 private:
  std::string oldCwd_;
};

TEST_F(InitLoggerTest, LevelIsCaseInsensitiveButNotTrimmed) {
  struct Case {
    std::string value;
    bool accepted;
    Level level;
  };
  const Case cases[] = {
      {"info", true, Level::kInfo},     {"Info", true, Level::kInfo},
      {"INFO", true, Level::kInfo},     {"Debug", true, Level::kDebug},
      {"ERROR", true, Level::kError},   {"error", true, Level::kError},
      {"WARNING", false, Level::kInfo}, {"INFO ", false, Level::kInfo},
      {" info", false, Level::kInfo},   {"verbose", false, Level::kInfo},
      {"", false, Level::kInfo},
  };
  for (const Case& c : cases) {
    // Starts each case from the info default; otherwise a rejected value would be judged by the
    // level of the case before it.
    detail::resetLoggingForTest();
    const Error e = initLogger(settings(c.value, dir / "main.log"));
    if (c.accepted) {
      EXPECT_TRUE(e.ok()) << c.value;
    } else {
      EXPECT_EQ(e.text(), "Неизвестный уровень лога, " + c.value);
    }
    // A rejected level leaves the start-up threshold (info) in force.
    EXPECT_TRUE(log.enabled(c.level)) << c.value;
    if (c.level != Level::kDebug) {
      EXPECT_FALSE(log.enabled(static_cast<Level>(static_cast<int>(c.level) + 1))) << c.value;
    }
  }
}

TEST_F(InitLoggerTest, AnnouncesTheLevelInTheFileAndOnStandardError) {
  ASSERT_TRUE(initLogger(settings("Debug", dir / "main.log")).ok());
  log.debugw("Сканирую", "dir", "/data/in");
  const std::string want =
      "time=\"2019-09-27 14:05:09\" level=info msg=\"Уровень логирования Debug\"\n"
      "time=\"2019-09-27 14:05:09\" level=debug msg=\"Сканирую\" dir=/data/in\n";
  EXPECT_EQ(readFile(dir / "main.log"), want);
  EXPECT_EQ(err.text(), want);
}

TEST_F(InitLoggerTest, AtErrorLevelNoInfoLineAndNoFileUntilAnError) {
  ASSERT_TRUE(initLogger(settings("ERROR", dir / "main.log")).ok());
  log.info("dropped");
  // The announcement is itself an info line, so at ERROR it is dropped, and the writer creates its
  // file only when a line reaches it.
  EXPECT_FALSE(std::filesystem::exists(dir / "main.log"));
  errorf("Ошибка {}", 1);
  EXPECT_EQ(readFile(dir / "main.log"),
            "time=\"2019-09-27 14:05:09\" level=error msg=\"Ошибка 1\"\n");
}

TEST_F(InitLoggerTest, JournalLiesBesideTheMainLog) {
  ASSERT_TRUE(initLogger(settings("INFO", dir / "logs/sub/main.log")).ok());
  // Passed as src, dst but expected as dst, src: the line lists fields in order of their keys. The
  // journal is configured with an empty layout, hence the time with T and +03:00, unlike the main
  // log's.
  fileLog.infow("Файл скопирован", "src", "/data/in/a.txt", "dst", "/data/out/a.txt");
  fileLog.debug("below the journal's threshold");
  EXPECT_EQ(readFile(dir / "logs/sub/files.log"),
            "time=\"2019-09-27T14:05:09+03:00\" level=info msg=\"Файл скопирован\" "
            "dst=/data/out/a.txt src=/data/in/a.txt\n");
}

TEST_F(InitLoggerTest, JournalInTheWorkingDirectoryForANameWithoutDirectory) {
  std::filesystem::create_directory(dir / "work");
  ASSERT_EQ(::chdir((dir / "work").c_str()), 0);
  writeFile("files.log", "earlier\n");  // appended to, never truncated
  ASSERT_TRUE(initLogger(settings("INFO", "main.log")).ok());
  fileLog.infow("Файл перемещён", "src", "/a", "dst", "/b");
  EXPECT_EQ(readFile(dir / "work/files.log"),
            "earlier\ntime=\"2019-09-27T14:05:09+03:00\" level=info msg=\"Файл перемещён\" "
            "dst=/b src=/a\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "work/main.log"));
}

TEST_F(InitLoggerTest, EmptyNameUsesTheTemporaryDirectoryAndTheWorkingDirectory) {
  std::filesystem::create_directory(dir / "work");
  ASSERT_EQ(::chdir((dir / "work").c_str()), 0);
  const char* old = ::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const Error e = initLogger(settings("INFO", ""));
  log.info("hello");
  // Put back ahead of the next ASSERT, which on failure would leave the test at once and pass the
  // scratch path on to later tests.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(e.ok());
  const std::string mainLog = dir / (std::string(program_invocation_short_name) + "-dravel-" +
                                     ::getpwuid(::geteuid())->pw_name + ".log");
  EXPECT_NE(readFile(mainLog).find("msg=hello"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "work/files.log"));
}

TEST_F(InitLoggerTest, ReloadMovesTheMainLogButNotTheJournal) {
  ASSERT_TRUE(initLogger(settings("INFO", dir / "first/main.log")).ok());
  log.info("one");
  ASSERT_TRUE(initLogger(settings("DEBUG", dir / "second/deeper/other.log")).ok());
  log.debug("two");
  // Logged after the reload, yet it goes to first/files.log: the guard makes the second initLogger
  // skip the journal set-up.
  fileLog.info("journal");
  EXPECT_NE(readFile(dir / "first/main.log").find("msg=one"), std::string::npos);
  EXPECT_EQ(readFile(dir / "first/main.log").find("msg=two"), std::string::npos);
  EXPECT_EQ(linesOf(readFile(dir / "second/deeper/other.log")),
            (std::vector<std::string>{
                "time=\"2019-09-27 14:05:09\" level=info msg=\"Уровень логирования DEBUG\"",
                "time=\"2019-09-27 14:05:09\" level=debug msg=two",
            }));
  EXPECT_NE(readFile(dir / "first/files.log").find("msg=journal"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "second/deeper/files.log"));
}

TEST_F(InitLoggerTest, ReloadWithAnUnknownLevelKeepsTheOldSettings) {
  ASSERT_TRUE(initLogger(settings("ERROR", dir / "main.log")).ok());
  // The level is checked before log.configure, so the file and the ERROR threshold of the first
  // call stay in place.
  const Error e = initLogger(settings("TRACE", dir / "elsewhere.log"));
  EXPECT_EQ(e.text(), "Неизвестный уровень лога, TRACE");
  // The message from errorln ends in a newline, which the line shows escaped as \n; the
  // announcement, written with log.infoln, has none.
  errorln("Ошибка перезагрузки конфиг-файла", e);
  log.info("still dropped");
  EXPECT_EQ(readFile(dir / "main.log"),
            "time=\"2019-09-27 14:05:09\" level=error "
            "msg=\"Ошибка перезагрузки конфиг-файла Неизвестный уровень лога, TRACE\\n\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.log"));
}

TEST_F(InitLoggerTest, OversizeLineReachesNeitherFileNorStandardError) {
  LogSettings c = settings("INFO", dir / "main.log");
  c.MaxSize = 1;
  ASSERT_TRUE(initLogger(c).ok());
  const std::string before = err.text();
  // The message alone fills the 1 MB limit (1048576 bytes), so the 43 bytes around it, newline
  // included, bring the line to 1048619 and the file refuses it. Standard error then gets the
  // notice in place of the line, since TeeSink here passes on only what the file took.
  const std::string huge(1048576, 'x');
  log.info(huge);
  const std::string lineLen = std::to_string(
      huge.size() + std::string("time=\"2019-09-27 14:05:09\" level=info msg=\n").size());
  EXPECT_EQ(err.text(), before + "Failed to write to log, write length " + lineLen +
                            " exceeds maximum file size 1048576\n");
  EXPECT_EQ(readFile(dir / "main.log"), before);
}

TEST_F(InitLoggerTest, RotationUsesTheSetUpClockForBackupNames) {
  // Set before initLogger, which copies the clock into the options of the new writer.
  detail::setLogFileClockForTest([] { return utc(2019, 9, 27, 11, 5, 9, 123); });
  // Leaves 10 bytes free, fewer than the announcement needs, so the first line written rotates the
  // file. The backup keeps the old bytes whole and is named in local time with milliseconds.
  writeFile(dir / "main.log", std::string(1048576 - 10, 'o'));
  LogSettings c = settings("INFO", dir / "main.log");
  c.MaxSize = 1;
  ASSERT_TRUE(initLogger(c).ok());
  EXPECT_EQ(readFile(dir / "main-2019-09-27T14-05-09.123.log").size(), 1048576u - 10);
  EXPECT_NE(readFile(dir / "main.log").find("Уровень логирования"), std::string::npos);
}

TEST_F(InitLoggerTest, JournalDirectoryThatCannotBeMadeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  writeFile(dir / "blocker", "a file where a directory should be");
  // EXPECT_EXIT matches what the child writes to the real standard error, so the loggers must
  // write there and not to the fixture's capture file.
  detail::setStandardErrorFd(STDERR_FILENO);
  EXPECT_EXIT(initLogger(settings("INFO", dir / "blocker/logs/main.log")).ignore(),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Ошибка создания каталога .*/blocker/logs mkdir .*/blocker");
}

TEST_F(InitLoggerTest, JournalThatCannotBeOpenedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With a directory under the journal's name, mkdirAll succeeds and the open for writing is what
  // fails.
  std::filesystem::create_directories(dir / "logs/files.log");
  detail::setStandardErrorFd(STDERR_FILENO);
  EXPECT_EXIT(initLogger(settings("INFO", dir / "logs/main.log")).ignore(),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"open .*/logs/files.log: Is a directory\"");
}

// Lines logged from several threads while the set-up is redone over and over
// each land whole in exactly one of the main log files and once on standard
// error.
TEST_F(InitLoggerTest, ConcurrentLinesDuringRepeatedSetUpAreNeitherTornNorLost) {
  log.setClock(nullptr);
  const std::string a = dir / "a.log";
  const std::string b = dir / "b.log";
  ASSERT_TRUE(initLogger(settings("INFO", a)).ok());
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Ids are unique across threads: thread 1 uses 1500 to 2999, and all four cover 0 to 5999.
      for (int i = 0; i < kLines; ++i) log.infow("строка", "id", t * kLines + i, "pad", "x y z");
    });
  }
  std::thread reloader([&] {
    for (int k = 0; k < 60; ++k) {
      // Even rounds switch to b with "info", odd ones back to a with "INFO"; the pattern below
      // accepts both spellings.
      if (!initLogger(settings(k % 2 ? "INFO" : "info", k % 2 ? a : b)).ok()) ADD_FAILURE();
    }
  });
  for (std::thread& w : writers) w.join();
  reloader.join();
  detail::resetLoggingForTest();  // closes the files

  const std::regex lineRx(
      R"re(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" level=info (msg="строка" id=(\d+) pad="x y z"|msg="Уровень логирования (INFO|info)"))re");
  // A torn line fails the match. Announcements match without group 2 and are not counted.
  auto countIds = [&](const std::string& text, std::map<int, int>& seen) {
    for (const std::string& l : linesOf(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, lineRx)) << l;
      if (m[2].matched) ++seen[std::stoi(m[2])];
    }
  };
  std::map<int, int> inFiles, onStderr;
  countIds(readFile(a) + readFile(b), inFiles);
  countIds(err.text(), onStderr);
  // Six thousand distinct ids mean none was lost, and a count of 1 means none was written twice or
  // to both files.
  ASSERT_EQ(inFiles.size(), static_cast<std::size_t>(kThreads * kLines));
  ASSERT_EQ(onStderr.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& [id, n] : inFiles) ASSERT_EQ(n, 1) << id;
  for (const auto& [id, n] : onStderr) ASSERT_EQ(n, 1) << id;
}

}  // namespace
}  // namespace dravel
