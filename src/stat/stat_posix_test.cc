/*
 * Checks the statistics from size text and keys through counting, loading and saving to use from
 * several threads, with real files in scratch directories. Tests that expect a given local date
 * pin the time zone, since both the day key and the written offset depend on it. Store contents
 * are mostly compared as the complete JSON text, which also fixes member order, offsets and
 * ConfigName. Captured log lines and the error history are checked separately, because some
 * failures must reach both and others only the log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <thread>

#include "logging/error_history.h"
#include "stat/stat.h"
#include "stat/stat_test_util.h"

namespace dravel {
namespace {

using stattest::LogCapture;
using stattest::readFile;
using stattest::ScopedTimeZone;
using stattest::ScratchDir;
using stattest::writeFile;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Compared as a prefix of the history message, so the wording and the two trailing spaces must
// match the text save() reports.
constexpr const char* kSaveFailed = "Не удалось сохранить статистику в файл.  ";

// Sets the wall time only, so a test can place an update at a fixed instant.
Moment at(WallTime t) {
  Moment m;
  m.wall = t;
  return m;
}

// 2019-09-27T21:00:00Z, midnight in Moscow.
const WallTime kMoscowMidnight = WallTime(seconds(1569618000));

// Calls encodeLocked without taking the lock, which holds only because its callers use the store
// from a single thread. The check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value.
std::string encode(const DravelStat& s) {
  std::string out;
  Error e = s.encodeLocked(&out);
  EXPECT_TRUE(e.ok()) << e.text();
  return out;
}

TEST(HumanReadableSizeTest, WorkedValues) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0B"},
      {1, "1B"},
      {1023, "1023B"},
      {1024, "1KB"},
      {1536, "1KB"},
      {2047, "1KB"},
      {2048, "2KB"},
      {3072, "3KB"},
      {1048575, "1023KB"},
      {1048576, "1MB"},
      {123456789, "117MB"},
      {5368709120, "5GB"},
      {1LL << 40, "1TB"},
      // One byte short of 1 PB: as a double it is 1 PB; still 1023 TB.
      {(1LL << 50) - 1, "1023TB"},
      {LLONG_MAX, "7EB"},
      {-1, "-1B"},
      {-1536, "-1KB"},
      {-5368709120, "-5GB"},
      {LLONG_MIN, "-8EB"},
  };
  for (const auto& [size, want] : cases) {
    dirStatInfo i;
    i.TotalSize = size;
    EXPECT_EQ(i.HumanReadableSize(), want) << size;
  }
}

// The style is passed explicitly, so the Windows rules are tested on a POSIX system too. A
// backslash is an ordinary character in a POSIX path. On Windows "C:\" is the root of the drive,
// while "C:a.txt" is relative to the drive's current directory and therefore gives "C:.".
TEST(StatDirKeyTest, DirectoryPart) {
  const struct {
    std::string path;
    PathStyle style;
    std::string want;
  } cases[] = {
      {"/data/in/a.txt", PathStyle::kPosix, "/data/in"},
      {"/a.txt", PathStyle::kPosix, "/"},
      {"stat.json", PathStyle::kPosix, "."},
      {"sub/stat.json", PathStyle::kPosix, "sub"},
      {"/data\\in/a.txt", PathStyle::kPosix, "/data\\in"},
      {"C:\\data\\in\\a.txt", PathStyle::kWindows, "C:\\data\\in"},
      {"C:\\a.txt", PathStyle::kWindows, "C:\\"},
      {"C:a.txt", PathStyle::kWindows, "C:."},
  };
  for (const auto& c : cases) EXPECT_EQ(statDirKey(c.path, c.style), c.want) << c.path;
}

TEST(DayKeyTest, LocalDate) {
  ScopedTimeZone tz("Europe/Moscow");
  EXPECT_EQ(dayKey(kMoscowMidnight - milliseconds(1)), "2019-09-27");
  EXPECT_EQ(dayKey(kMoscowMidnight), "2019-09-28");
  // The same instant now reads as 21:00 on the 27th, so the key follows the zone in force at the
  // call.
  ScopedTimeZone utc("UTC");
  EXPECT_EQ(dayKey(kMoscowMidnight), "2019-09-27");
}

TEST(UpdateTest, CountsAcrossLocalMidnight) {
  ScopedTimeZone tz("Europe/Moscow");
  LogCapture logs;
  DravelStat s;
  // The first two updates lie 200 ms apart around local midnight and must land on different days,
  // though both share one UTC date.
  s.update("/data/in/a.txt", 1536, at(kMoscowMidnight - milliseconds(100)));
  s.update("/data/in/b.txt", 1536, at(kMoscowMidnight + milliseconds(100)));
  s.update("/data/in/c.txt", 10, at(kMoscowMidnight + seconds(5)));

  const auto created = logs.matching({"Создание папки"});
  // Three updates but two lines: the third finds its day and directory already present.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[0].find("level=info"), std::string::npos) << created[0];
  EXPECT_NE(created[0].find("dir=/data/in"), std::string::npos) << created[0];
  EXPECT_NE(created[0].find("now=2019-09-27"), std::string::npos) << created[0];
  EXPECT_NE(created[1].find("now=2019-09-28"), std::string::npos) << created[1];

  // The second day sums 1536 + 10 = 1546 and carries the later of its two times. The 900 ms of the
  // first day are written as .9, and ConfigName is empty because the test never sets it.
  EXPECT_EQ(
      encode(s),
      R"({"Dates":{"2019-09-27":{"/data/in":{"Count":1,"LastProcessingDate":"2019-09-27T23:59:59.9+03:00",)"
      R"("TotalSize":1536}},"2019-09-28":{"/data/in":{"Count":2,)"
      R"("LastProcessingDate":"2019-09-28T00:00:05+03:00","TotalSize":1546}}},"ConfigName":""})");
}

TEST(UpdateTest, TwoFilesOfOneDirectory) {
  ScopedTimeZone tz("UTC");
  DravelStat s;
  // One real moment is used for all updates, so they share a day and its monotonic part can be
  // compared below.
  const Moment first = nowMoment();
  s.update("/data/in/a.txt", 1536, first);
  s.update("/data/in/b.txt", 1536, first);
  s.update("/data/other/c.txt", 1, first);
  auto day = s.dayCopy(dayKey(first.wall));
  // dayCopy promises no order, so the copies are sorted before they are indexed.
  std::sort(day.begin(), day.end(),
            [](const dirStat& a, const dirStat& b) { return a.Dir < b.Dir; });
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day[0].Dir, "/data/in");
  EXPECT_EQ(day[0].Stat.Count, 2);
  EXPECT_EQ(day[0].Stat.TotalSize, 3072);
  EXPECT_EQ(day[0].Stat.HumanReadableSize(), "3KB");
  EXPECT_EQ(day[0].Stat.LastProcessingDate.wall, first.wall);
  // The monotonic reading must survive both the update and the copy, not just the wall time.
  EXPECT_EQ(day[0].Stat.LastProcessingDate.mono, first.mono);
  EXPECT_EQ(day[1].Dir, "/data/other");
  EXPECT_TRUE(s.dayCopy("1999-01-01").empty());
}

TEST(UpdateTest, RecreatesNullDayAndEntryAndWritesOwnTimesInTheLocalZone) {
  ScopedTimeZone tz("Europe/Moscow");
  ScratchDir dir;
  // Holds a null day, a null directory entry within a real day, and an entry in a zone other than
  // the local one.
  writeFile(dir / "stat.json",
            R"({"Dates":{"2019-09-27":null,"2019-09-28":{"/data/in":null,"/kept":{"Count":1,)"
            R"("LastProcessingDate":"2019-09-28T10:00:00+05:00","TotalSize":1}}}})");
  DravelStat s;
  ASSERT_TRUE(s.load(dir / "stat.json").ok());
  LogCapture logs;
  s.update("/data/in/a", 5, at(kMoscowMidnight - seconds(1)));
  s.update("/data/in/b", 7, at(kMoscowMidnight + seconds(1)));
  const auto created = logs.matching({"Создание папки"});
  // Only the null day is announced; the null entry sits in a day that exists and adds no line.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].find("now=2019-09-27"), std::string::npos);
  // Both nulls count as missing, so the new counters start at 1. Times set by update() carry
  // Moscow's +03:00, while the untouched entry keeps the +05:00 it was read with.
  EXPECT_EQ(
      encode(s),
      R"({"Dates":{"2019-09-27":{"/data/in":{"Count":1,"LastProcessingDate":"2019-09-27T23:59:59+03:00",)"
      R"("TotalSize":5}},"2019-09-28":{"/data/in":{"Count":1,"LastProcessingDate":"2019-09-28T00:00:01+03:00",)"
      R"("TotalSize":7},"/kept":{"Count":1,"LastProcessingDate":"2019-09-28T10:00:00+05:00","TotalSize":1}}},)"
      R"("ConfigName":""})");
}

TEST(LoadTest, FilesOnDisk) {
  ScratchDir dir;
  const std::string good =
      R"({"Dates":{"2019-09-27":{"/data/in":{"Count":2,"LastProcessingDate":"2019-09-27T14:05:09.1234567+03:00",)"
      R"("TotalSize":3072}}},"ConfigName":"other.json"})";
  writeFile(dir / "good.json", good);
  writeFile(dir / "null.json", "null");
  writeFile(dir / "bad.json", R"({"Dates":{"2019-09-27":{"/data/in":{"Count":"2"}}}})");

  DravelStat s;
  s.ConfigName = "stat.json";
  ASSERT_TRUE(s.load(dir / "good.json").ok());
  // Differs from the file only in ConfigName. The +03:00 comes from the file, as this test sets no
  // zone, and the seven fraction digits must come back unchanged.
  const std::string want =
      R"({"Dates":{"2019-09-27":{"/data/in":{"Count":2,"LastProcessingDate":"2019-09-27T14:05:09.1234567+03:00",)"
      R"("TotalSize":3072}}},"ConfigName":"stat.json"})";
  EXPECT_EQ(encode(s), want);

  // Failures leave the store as it was.
  Error e = s.load(dir / "bad.json");
  EXPECT_FALSE(e.ok());
  // The error has to name the file, since the decoder itself sees only text.
  EXPECT_NE(e.text().find("bad.json"), std::string::npos) << e.text();
  e = s.load(dir / "missing.json");
  EXPECT_TRUE(e.isNotFound()) << e.text();
  EXPECT_NE(e.text().find("open "), std::string::npos) << e.text();
  e = s.load(dir.path());  // a directory cannot be read as a file
  EXPECT_FALSE(e.ok());
  // One comparison after three failed loads proves that none of them changed the store.
  EXPECT_EQ(encode(s), want);

  ASSERT_TRUE(s.load(dir / "null.json").ok());
  // A file holding null loads successfully and drops the earlier days, but the store keeps its own
  // ConfigName.
  EXPECT_FALSE(s.Dates.has_value());
  EXPECT_EQ(s.ConfigName, "stat.json");
}

TEST(NewDravelStatTest, MissingFileGivesEmptyStatisticsAndOneLogLine) {
  ScratchDir dir;
  LogCapture logs;
  const auto before = errorHistory.Get();
  auto s = NewDravelStat(dir / "stat.json");
  EXPECT_EQ(s->ConfigName, dir / "stat.json");
  // After a failed load the map is present and empty, not absent, so it would be written as {} and
  // not as null.
  ASSERT_TRUE(s->Dates.has_value());
  EXPECT_TRUE(s->Dates->empty());
  const auto errors = logs.matching({"level=error"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("No such file or directory"), std::string::npos) << errors[0];
  const auto after = errorHistory.Get();
  // The load error must not enter the history. A full history would keep its size even if it did,
  // so the last message is compared as well.
  ASSERT_EQ(after.size(), before.size());
  if (!after.empty()) {
    EXPECT_EQ(after.back().Msg, before.back().Msg);
  }
}

TEST(NewDravelStatTest, LoadsAnExistingFile) {
  ScratchDir dir;
  writeFile(dir / "stat.json", R"({"Dates":{"2019-09-27":{"/a":{"Count":3,"TotalSize":4}}}})");
  auto s = NewDravelStat(dir / "stat.json");
  const auto day = s->dayCopy("2019-09-27");
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].Stat.Count, 3);
  EXPECT_EQ(day[0].Stat.TotalSize, 4);
  // Members the file leaves out keep their defaults; here the time stays at the zero point.
  EXPECT_TRUE(day[0].Stat.LastProcessingDate.isZero());
}

TEST(NewDravelStatTest, CreatesTheMissingDirectory) {
  ScratchDir dir;
  LogCapture logs;
  auto s = NewDravelStat(dir / "a/b/stat.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
  // Saving right away shows that the new directory is usable and that a store with nothing counted
  // writes an empty object.
  s->save(s->ConfigName);
  EXPECT_EQ(readFile(dir / "a/b/stat.json"),
            "{\"Dates\":{},\"ConfigName\":\"" + (dir / "a/b/stat.json") + "\"}");
}

TEST(NewDravelStatTest, DirectoryThatCannotBeCreatedIsReported) {
  ScratchDir dir;
  // A regular file stands where a directory is needed, so creating the path below it has to fail.
  writeFile(dir / "file", "x");
  LogCapture logs;
  const auto before = errorHistory.Get().size();
  auto s = NewDravelStat(dir / "file/sub/stat.json");
  ASSERT_TRUE(s->Dates.has_value());
  EXPECT_TRUE(s->Dates->empty());
  const auto history = errorHistory.Get();
  // The history is capped at MaxCount, so a full one does not grow. Only the directory failure is
  // recorded there; the load failure after it is just logged.
  ASSERT_EQ(history.size(), std::min<std::size_t>(before + 1, errorHistory.MaxCount));
  EXPECT_NE(history.back().Msg.find(dir / "file"), std::string::npos) << history.back().Msg;
  EXPECT_EQ(logs.matching({"level=error"}).size(), 2u);  // the directory, then the load
}

// Gives each save test a store with one counted file and the exact text it should produce.
// 1569582309 is 11:05:09 UTC, hence 14:05:09+03:00 in the expected text. The zone is a member, so
// it is in force before SetUp runs and throughout the test.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.ConfigName = "stat.json";
    s_.update("/data/in/a", 1536, at(WallTime(seconds(1569582309))));
  }
  ScopedTimeZone tz_{"Europe/Moscow"};
  ScratchDir dir_;
  DravelStat s_;
  const std::string want_ =
      R"({"Dates":{"2019-09-27":{"/data/in":{"Count":1,"LastProcessingDate":"2019-09-27T14:05:09+03:00",)"
      R"("TotalSize":1536}}},"ConfigName":"stat.json"})";
};

TEST_F(SaveTest, WritesTheFileWithItsModes) {
  // Pins the process mask so that the mode of a new file is predictable: 0666 without 022 is 0644.
  // It is restored once the modes are checked.
  const mode_t mask = ::umask(022);
  s_.save(dir_ / "stat.json");
  EXPECT_EQ(readFile(dir_ / "stat.json"), want_);  // no final line feed
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "stat.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // An existing file keeps its permission bits, as if rewritten in place.
  ASSERT_EQ(::chmod((dir_ / "stat.json").c_str(), 0600), 0);
  s_.update("/data/in/b", 1, at(WallTime(seconds(1569582310))));
  s_.save(dir_ / "stat.json");
  ASSERT_EQ(::stat((dir_ / "stat.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Shows that the second save replaced the content and did not merely leave the old file with its
  // mode.
  EXPECT_NE(readFile(dir_ / "stat.json").find("\"Count\":2"), std::string::npos);
  ::umask(mask);

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(e.path().filename());
  // The temporary file must be gone after a successful save.
  EXPECT_EQ(names, std::vector<std::string>{"stat.json"});
}

// The file's time is the moment its counts were taken, to the nanosecond,
// not the file system's coarser stamp: a start after a crash counts what
// came later from the history, and nothing twice.
TEST_F(SaveTest, TheFileTimeIsWhenTheCountsWereTaken) {
  // Two clock readings bracket the save, so the file's time can be checked without knowing it
  // exactly. A stamp rounded down to a coarser step could fall before the first reading.
  const WallTime before = nowMoment().wall;
  s_.save(dir_ / "stat.json");
  const WallTime after = nowMoment().wall;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "stat.json").c_str(), &st), 0);
  const WallTime mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, after);
}

TEST_F(SaveTest, ReplacesTheFileALinkPointsTo) {
  writeFile(dir_ / "real.json", "old");
  // The link target is relative, so it resolves inside the scratch directory.
  std::filesystem::create_symlink("real.json", dir_ / "stat.json");
  s_.save(dir_ / "stat.json");
  // A rename over the link's own name would turn it into a regular file and leave real.json old;
  // the save has to follow the link first.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "stat.json"));
  EXPECT_EQ(readFile(dir_ / "real.json"), want_);
}

TEST_F(SaveTest, FailureLeavesTheOldFileAndIsReported) {
  // Each blocker path has an inner directory, so the directory in the way is not empty and cannot
  // simply be replaced by a file. The middle case needs no blocker, because its parent directory
  // does not exist.
  const struct {
    std::string name;
    std::string file;     // saved to
    std::string blocker;  // a directory that makes the save fail
  } cases[] = {
      {"temporary name taken by a directory", "stat.json", "stat.json.tmp/x"},
      {"missing directory", "missing/stat.json", ""},
      {"name is a directory", "statdir", "statdir/x"},
  };
  for (const auto& c : cases) {
    // Written anew in each round, so every case starts from the same old content.
    writeFile(dir_ / "stat.json", "old content");
    if (!c.blocker.empty()) std::filesystem::create_directories(dir_ / c.blocker);
    LogCapture logs;
    const auto before = errorHistory.Get().size();
    s_.save(dir_ / c.file);
    EXPECT_EQ(readFile(dir_ / "stat.json"), "old content") << c.name;
    const auto history = errorHistory.Get();
    // Exactly one new entry per failed save, unless the history is already at its cap.
    ASSERT_EQ(history.size(), std::min<std::size_t>(before + 1, errorHistory.MaxCount)) << c.name;
    EXPECT_EQ(history.back().Msg.rfind(kSaveFailed, 0), 0u) << c.name << ": " << history.back().Msg;
    EXPECT_EQ(logs.matching({"level=error", "Не удалось сохранить статистику"}).size(), 1u)
        << c.name;
    // Asks for a regular file because in the first case a directory of that name is there on
    // purpose; only a leftover file would be wrong.
    EXPECT_FALSE(std::filesystem::is_regular_file(dir_ / (c.file + ".tmp"))) << c.name;
  }
}

// Updates, page copies and saves from several threads at once; the sanitizer
// builds check the locking, the counts check nothing was lost.
TEST(ConcurrencyTest, UpdatesCopiesAndSavesTogether) {
  ScratchDir dir;
  LogCapture logs;
  DravelStat s;
  s.ConfigName = dir / "stat.json";
  // A single moment for all updates keeps them on one day, even if midnight passes while the test
  // runs.
  const Moment now = nowMoment();
  const std::string today = dayKey(now.wall);
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts in its own directory, /in0 or /in1, so each final count must be exactly
      // kPerThread.
      for (int i = 0; i < kPerThread; ++i) s.update("/in" + std::to_string(t) + "/f", 2, now);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      // A copy taken midway may show any count up to the final one, so only the upper bound can be
      // checked here.
      for (const dirStat& d : s.dayCopy(today)) EXPECT_LE(d.Stat.Count, kPerThread);
      s.save(s.ConfigName);
    }
  });
  for (auto& t : threads) t.join();
  // The saves in the loop may have caught a partial state; this one runs after all threads have
  // ended and holds the full counts.
  s.save(s.ConfigName);
  DravelStat back;
  ASSERT_TRUE(back.load(s.ConfigName).ok());
  const auto day = back.dayCopy(today);
  ASSERT_EQ(day.size(), 2u);
  for (const dirStat& d : day) {
    EXPECT_EQ(d.Stat.Count, kPerThread);
    // Each update adds 2 bytes, so 300 updates give 600 per directory. Reading the file back
    // checks the saved text as well as the counters in memory.
    EXPECT_EQ(d.Stat.TotalSize, 2 * kPerThread);
  }
}

}  // namespace
}  // namespace dravel
