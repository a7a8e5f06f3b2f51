/*
 * Exercises the size-limited log file writer, its backup naming and its cleanup against real files
 * in a scratch directory. The fixture pins the time zone and gives the writer a clock that reads
 * the test's own `now`, so backup names are known in advance. Tests place files first, write one
 * or more lines, then compare file contents and the sorted directory listing. Cleanup finishes
 * independently of the write that requests it, so the tests that depend on it call waitForCleanup
 * before listing.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "logging/log_file_writer.h"
#include "logging/log_test_util.h"

namespace dravel {
namespace {

using logtest::readFile;
using logtest::ScopedTimeZone;
using logtest::ScratchDir;
using logtest::utc;
using logtest::writeFile;

// The tests' size limit in bytes: MaxSize is given in megabytes of this size, and the fixture sets
// it to 1.
constexpr std::int64_t kMiB = 1048576;

// 2019-09-27 14:05:09.123 in Moscow.
WallTime rotationTime() { return utc(2019, 9, 27, 11, 5, 9, 123); }

// Sorted because directory iteration has no defined order and the results are compared with
// literal lists. Subdirectories are listed too.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// `len` counts the newline, so line(10) is nine fill characters and '\n', and adds exactly 10
// bytes to a file. It must be at least 1: zero would wrap around in `len - 1`.
std::string line(std::size_t len, char fill = 'x') {
  std::string s(len - 1, fill);
  s += '\n';
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file-type bits and keeps the permissions with the set-id and sticky bits.
  return st.st_mode & 07777;
}

class LogFileWriterTest : public ::testing::Test {
 protected:
  // Zero for either argument sets no limit of that kind, so backups stay unless a test asks for
  // cleanup.
  LogFileOptions options(std::ptrdiff_t maxBackups = 0, std::ptrdiff_t maxAge = 0) {
    LogFileOptions o;
    o.Filename = dir / "service.log";
    o.MaxSize = 1;
    o.MaxBackups = maxBackups;
    o.MaxAge = maxAge;
    // Captures the fixture, not a copy of the time: a test that changes `now` changes what the
    // writer reads next. The writer must not outlive the fixture.
    o.Clock = [this] { return now; };
    return o;
  }
  std::string file() const { return dir / "service.log"; }
  // The name a rotation at `now` yields: 11:05:09.123 UTC is 14:05:09.123 in Moscow, three hours
  // ahead.
  const std::string backup = "service-2019-09-27T14-05-09.123.log";

  // Backup names carry local time, so without a fixed zone the expected names would depend on the
  // machine.
  ScopedTimeZone tz{"Europe/Moscow"};
  ScratchDir dir;
  WallTime now = rotationTime();
};

TEST(BackupNameTest, StemTimeAndExtension) {
  ScopedTimeZone tz("Europe/Moscow");
  const WallTime t = rotationTime();
  EXPECT_EQ(backupName("/var/log/service.log", t), "/var/log/service-2019-09-27T14-05-09.123.log");
  EXPECT_EQ(backupName("/var/log/service", t), "/var/log/service-2019-09-27T14-05-09.123");
  // Just the last dot starts the extension; earlier dots stay in the stem.
  EXPECT_EQ(backupName("/var/log/a.b.log", t), "/var/log/a.b-2019-09-27T14-05-09.123.log");
  // 21:04 UTC on 2 January is 00:04 on the 3rd in Moscow, so the date must be converted along with
  // the hour. Milliseconds are padded to three digits, and a path without a directory gains none.
  EXPECT_EQ(backupName("main.log", utc(2019, 1, 2, 21, 4, 5, 7)),
            "main-2019-01-03T00-04-05.007.log");
}

TEST(BackupTimeTest, OnlyNamesInTheBackupLayoutParse) {
  ScopedTimeZone tz("Europe/Moscow");
  EXPECT_EQ(backupTime("service-2019-09-27T14-05-09.123.log", "service", ".log"), rotationTime());
  // The caller passes the whole extension, ".gz" included, to recognise a compressed backup.
  EXPECT_EQ(backupTime("service-2019-09-27T14-05-09.123.log.gz", "service", ".log.gz"),
            rotationTime());
  // Apart from the plain log name, each entry spoils one part of a valid name: digit count, month,
  // day of month, hour, separator, prefix or extension. 30 February shows that the date is checked
  // against the calendar, not just field by field.
  const char* rejected[] = {
      "service.log",
      "service-2019-09-27T14-05-09.12.log",
      "service-2019-09-27T14-05-09.1234.log",
      "service-2019-13-27T14-05-09.123.log",
      "service-2019-02-30T14-05-09.123.log",
      "service-2019-09-27T24-05-09.123.log",
      "service-2019-09-27 14-05-09.123.log",
      "other-2019-09-27T14-05-09.123.log",
      "service-2019-09-27T14-05-09.123.txt",
      "service2019-09-27T14-05-09.123.log",
  };
  for (const char* name : rejected) EXPECT_FALSE(backupTime(name, "service", ".log")) << name;
}

TEST_F(LogFileWriterTest, CreatesTheFileAndItsDirectoriesAtTheFirstLine) {
  LogFileOptions o = options();
  o.Filename = dir / "a/b/service.log";
  LogFileWriter w(o);
  // Constructing the writer touches nothing on disk; the first write creates the directories and
  // the file.
  EXPECT_FALSE(std::filesystem::exists(o.Filename));
  ASSERT_TRUE(w.write("one\n").ok());
  ASSERT_TRUE(w.write("two\n").ok());
  EXPECT_EQ(readFile(o.Filename), "one\ntwo\n");
  // Group and other bits depend on the process's file-creation mask, so the check covers owner
  // read and write.
  EXPECT_EQ(modeOf(o.Filename) & 0600, 0600u);
}

TEST_F(LogFileWriterTest, FirstLineOntoAnExistingFile) {
  struct Case {
    const char* name;
    std::int64_t existing;
    std::size_t len;
    bool rotates;
  };
  // On a file that already exists, the first line rotates when old size plus line length reaches
  // the maximum: kMiB - 11 + 10 is one byte short and is appended, while kMiB - 10 + 10 equals it
  // and rotates. A file the writer already has open may be filled to exactly the maximum, as the
  // next test shows.
  const Case cases[] = {
      {"room to spare: appended", kMiB - 100, 10, false},
      {"one byte short of the maximum: appended", kMiB - 11, 10, false},
      {"reaching the maximum: rotated first", kMiB - 10, 10, true},
      {"past the maximum: rotated first", kMiB - 5, 10, true},
  };
  for (const Case& c : cases) {
    // A directory per case, so a backup from one case cannot appear in another's listing.
    ScratchDir d;
    LogFileOptions o = options();
    o.Filename = d / "service.log";
    const std::string old(static_cast<std::size_t>(c.existing), 'o');
    writeFile(o.Filename, old);
    {
      LogFileWriter w(o);
      ASSERT_TRUE(w.write(line(c.len)).ok()) << c.name;
    }
    if (c.rotates) {
      EXPECT_EQ(readFile(o.Filename), line(c.len)) << c.name;
      EXPECT_EQ(readFile(d / backup), old) << c.name;
    } else {
      EXPECT_EQ(readFile(o.Filename), old + line(c.len)) << c.name;
      EXPECT_EQ(listDir(d.path()), std::vector<std::string>{"service.log"}) << c.name;
    }
  }
}

TEST_F(LogFileWriterTest, LineReachingTheMaximumExactlyStaysAndTheNextRotates) {
  LogFileWriter w(options());
  // kMiB - 10 and 10 bytes add up to exactly the maximum and stay in one file. The five bytes of
  // "next\n" would pass it, so they go to a new one.
  ASSERT_TRUE(w.write(line(kMiB - 10)).ok());
  ASSERT_TRUE(w.write(line(10)).ok());
  EXPECT_EQ(static_cast<std::int64_t>(readFile(file()).size()), kMiB);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"service.log"});
  ASSERT_TRUE(w.write("next\n").ok());
  EXPECT_EQ(readFile(file()), "next\n");
  EXPECT_EQ(static_cast<std::int64_t>(readFile(dir / backup).size()), kMiB);
}

TEST_F(LogFileWriterTest, LineLongerThanTheMaximumIsRefused) {
  LogFileWriter w(options());
  const Error e = w.write(line(kMiB + 1));
  EXPECT_EQ(e.text(), "write length 1048577 exceeds maximum file size 1048576");
  // The length is refused before a file is created, and the writer remains usable for the next
  // line.
  EXPECT_FALSE(std::filesystem::exists(file()));
  ASSERT_TRUE(w.write("after\n").ok());
  EXPECT_EQ(readFile(file()), "after\n");
}

TEST_F(LogFileWriterTest, SeveralLinesAtOnceRotateAndFailOneByOne) {
  LogFileWriter w(options());
  // The first two lines bring the file to kMiB - 10. The third is too long for any file and adds
  // nothing to the size. The fourth would make kMiB + 5, so it starts a new file, which the fifth
  // joins.
  const std::vector<std::string> lines = {line(kMiB - 20), line(10), line(kMiB + 1), line(15),
                                          "tail\n"};
  // One slot per line in the same order, sized before the call, so a refused line is reported
  // without hiding the fate of its neighbours.
  std::vector<Error> results(lines.size());
  w.writeLines(lines, results);
  EXPECT_TRUE(results[0].ok());
  EXPECT_TRUE(results[1].ok());
  EXPECT_EQ(results[2].text(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_TRUE(results[3].ok());
  EXPECT_TRUE(results[4].ok());
  // The fourth line would have passed the maximum: the file rotated before it.
  EXPECT_EQ(readFile(dir / backup), line(kMiB - 20) + line(10));
  EXPECT_EQ(readFile(file()), line(15) + "tail\n");
}

TEST_F(LogFileWriterTest, MaximumSizeInMegabytesWithZeroMeaningOneHundred) {
  const std::pair<std::ptrdiff_t, std::int64_t> cases[] = {
      {0, 100 * kMiB}, {1, kMiB}, {7, 7 * kMiB}};
  for (const auto& [mb, bytes] : cases) {
    LogFileOptions o = options();
    o.MaxSize = mb;
    EXPECT_EQ(LogFileWriter(o).maxBytes(), bytes) << mb;
  }
}

TEST_F(LogFileWriterTest, RotationsInTheSameMillisecondKeepEveryBackup) {
  LogFileWriter w(options());
  // Each line fills a file by itself, so the second and third writes both rotate while the clock
  // stands still. The second backup finds .123 taken and moves on to .124 instead of replacing the
  // first.
  ASSERT_TRUE(w.write(line(kMiB, 'a')).ok());
  ASSERT_TRUE(w.write(line(kMiB, 'b')).ok());
  ASSERT_TRUE(w.write(line(kMiB, 'c')).ok());
  EXPECT_EQ(readFile(dir / backup), line(kMiB, 'a'));
  EXPECT_EQ(readFile(dir / "service-2019-09-27T14-05-09.124.log"), line(kMiB, 'b'));
  EXPECT_EQ(readFile(file()), line(kMiB, 'c'));
}

TEST_F(LogFileWriterTest, NewFileKeepsThePermissionBitsOfTheOldOne) {
  // A mask of 022 would cut 0664 down to 0644 at creation, so that case passes only if the old
  // mode is applied regardless of the mask.
  const mode_t oldMask = ::umask(022);
  for (mode_t mode : {0600u, 0664u, 0640u}) {
    ScratchDir d;
    LogFileOptions o = options();
    o.Filename = d / "service.log";
    // One byte below the maximum, so any line written first forces a rotation.
    writeFile(o.Filename, std::string(kMiB - 1, 'o'));
    ::chmod(o.Filename.c_str(), mode);
    LogFileWriter w(o);
    ASSERT_TRUE(w.write("new\n").ok());
    EXPECT_EQ(readFile(o.Filename), "new\n");
    EXPECT_EQ(modeOf(o.Filename), mode) << std::oct << mode;
  }
  ::umask(oldMask);
}

TEST_F(LogFileWriterTest, WithoutAnOldFileTheModeIs0644) {
  // With nothing masked out, the mode seen on disk is the one the writer chose.
  const mode_t oldMask = ::umask(0);
  {
    LogFileWriter w(options());
    ASSERT_TRUE(w.write("x\n").ok());
  }
  ::umask(oldMask);
  EXPECT_EQ(modeOf(file()), 0644u);
}

TEST_F(LogFileWriterTest, FailedRenameLosesTheLineButNotTheOldFile) {
  // The backup name (24 characters longer) is past the file-name limit.
  LogFileOptions o = options();
  // The name is 240 characters and fits the usual limit of 255; its backup name would need 264, so
  // the rename fails while the log file itself is valid.
  o.Filename = dir / (std::string(236, 's') + ".log");
  writeFile(o.Filename, std::string(kMiB - 1, 'o'));
  LogFileWriter w(o);
  const Error e = w.write("lost\n");
  // rfind with position 0 matches at the start only, making this a prefix check that leaves the
  // system's own wording open.
  EXPECT_EQ(e.text().rfind("can't rename log file: ", 0), 0u) << e.text();
  EXPECT_EQ(readFile(o.Filename), std::string(kMiB - 1, 'o'));
  EXPECT_EQ(listDir(dir.path()).size(), 1u);
}

TEST_F(LogFileWriterTest, AfterAFailureTheNextLineStartsOver) {
  LogFileOptions o = options();
  o.Filename = dir / "sub/service.log";
  // A regular file in the directory's place makes stat fail with "not a directory" rather than "no
  // such file", so the writer cannot take it for a log that has yet to be created.
  writeFile(dir / "sub", "a file where the log directory should be");
  LogFileWriter w(o);
  const Error e = w.write("lost\n");
  EXPECT_EQ(e.text().rfind("error getting log file info: stat ", 0), 0u) << e.text();
  std::filesystem::remove(dir / "sub");
  // The failed write left no state that blocks a retry: this one looks at the path afresh, creates
  // the directory and succeeds.
  ASSERT_TRUE(w.write("kept\n").ok());
  EXPECT_EQ(readFile(o.Filename), "kept\n");
}

TEST_F(LogFileWriterTest, AsRootTheNewFileKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  writeFile(file(), std::string(kMiB - 1, 'o'));
  // The ids need no matching accounts. A file newly created by root would normally belong to root,
  // so finding these ids after the rotation shows they were carried over.
  ASSERT_EQ(::chown(file().c_str(), 1234, 5678), 0);
  LogFileWriter w(options());
  ASSERT_TRUE(w.write("new\n").ok());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(readFile(file()), "new\n");
}

// Writes a backup file named for time t (UTC given, Moscow names).
void makeBackup(const std::string& dir, WallTime t, const std::string& suffix = "") {
  // The suffix follows the complete name, so ".gz" gives "service-….log.gz".
  const std::string name = backupName(dir + "/service.log", t) + suffix;
  writeFile(name, "old\n");
}

TEST_F(LogFileWriterTest, CleanupKeepsTheNewestBackupsByCount) {
  for (int m = 1; m <= 5; ++m) makeBackup(dir.path(), now - std::chrono::minutes(m));
  writeFile(dir / "other.txt", "x");
  writeFile(dir / "service-garbage.log", "x");
  // Named like a backup older than the others, so it would be the first to go if directories were
  // counted.
  std::filesystem::create_directory(dir / "service-2019-09-27T10-00-00.000.log");
  {
    LogFileWriter w(options(2));
    // No rotation happens here; starting a new file is enough to request a cleanup. Of the backups
    // from 14:00 to 14:04, the limit of two keeps 14:03 and 14:04.
    ASSERT_TRUE(w.write("x\n").ok());
    w.waitForCleanup();
  }
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{
                                     "other.txt",
                                     "service-2019-09-27T10-00-00.000.log",
                                     "service-2019-09-27T14-03-09.123.log",
                                     "service-2019-09-27T14-04-09.123.log",
                                     "service-garbage.log",
                                     "service.log",
                                 }));
}

TEST_F(LogFileWriterTest, CleanupCountsACompressedBackupWithItsPlainTwin) {
  makeBackup(dir.path(), now - std::chrono::minutes(1));
  makeBackup(dir.path(), now - std::chrono::minutes(1), ".gz");
  makeBackup(dir.path(), now - std::chrono::minutes(2), ".gz");
  makeBackup(dir.path(), now - std::chrono::minutes(3));
  {
    // The limit counts moments, not files: 14:04 has a plain and a compressed copy but uses one
    // place, 14:03 takes the second, and 14:02 is removed.
    LogFileWriter w(options(2));
    ASSERT_TRUE(w.write("x\n").ok());
    w.waitForCleanup();
  }
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{
                                     "service-2019-09-27T14-03-09.123.log.gz",
                                     "service-2019-09-27T14-04-09.123.log",
                                     "service-2019-09-27T14-04-09.123.log.gz",
                                     "service.log",
                                 }));
}

TEST_F(LogFileWriterTest, CleanupRemovesBackupsOlderThanTheMaximumAge) {
  makeBackup(dir.path(), now - std::chrono::hours(23));
  makeBackup(dir.path(), now - std::chrono::hours(25));
  makeBackup(dir.path(), now - std::chrono::hours(24 * 5));
  {
    // The age limit is one day. The files were all written just now, so their age has to come from
    // the name and the writer's clock: 23 hours back is 15:05:09 on the 26th and stays, while 25
    // hours and five days back go.
    LogFileWriter w(options(0, 1));
    ASSERT_TRUE(w.write("x\n").ok());
    w.waitForCleanup();
  }
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{
                                     "service-2019-09-26T15-05-09.123.log",
                                     "service.log",
                                 }));
}

TEST_F(LogFileWriterTest, WithoutLimitsBackupsAccumulate) {
  LogFileWriter w(options());
  for (int i = 0; i < 4; ++i) {
    // The first pass creates the file; the next three each find it full and rotate, one second
    // apart.
    now += std::chrono::seconds(1);
    ASSERT_TRUE(w.write(line(kMiB)).ok());
  }
  w.waitForCleanup();
  EXPECT_EQ(listDir(dir.path()).size(), 4u);  // three backups and the current file
}

TEST_F(LogFileWriterTest, RotationRequestsACleanup) {
  for (int m = 1; m <= 3; ++m) makeBackup(dir.path(), now - std::chrono::minutes(m));
  LogFileWriter w(options(1));
  // Fills the file to the maximum, so the next line must rotate. The cleanup requested here leaves
  // one old backup beside the log.
  ASSERT_TRUE(w.write(line(kMiB)).ok());
  w.waitForCleanup();
  EXPECT_EQ(listDir(dir.path()).size(), 2u);
  ASSERT_TRUE(w.write("y\n").ok());  // rotates: the new backup is the newest
  w.waitForCleanup();
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{backup, "service.log"}));
  EXPECT_EQ(readFile(file()), "y\n");
}

// The user's name, as the default file name carries it.
std::string currentUser() {
  // Uses the effective user id, and falls back to its number when the account has no entry.
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

// Sets TMPDIR for the lifetime of the object.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    // Copied, because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    // A variable that was not set before is removed again rather than left behind with some value.
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(DefaultLogFilenameTest, TemporaryDirectoryExecutableFixedWordAndUser) {
  // glibc's name of the running program without its directory, so the expectation holds if the
  // test binary is renamed.
  const std::string exe = program_invocation_short_name;
  {
    ScopedTmpdir tmp("/var/tmp/x");
    EXPECT_EQ(defaultLogFilename(), "/var/tmp/x/" + exe + "-dravel-" + currentUser() + ".log");
  }
  ScopedTmpdir tmp("");
  EXPECT_EQ(defaultLogFilename(), "/tmp/" + exe + "-dravel-" + currentUser() + ".log");
}

// In the shared temporary directory, a file under the default name that is a
// link or belongs to another user is never written to, and the reason says
// what to do; a file of one's own is appended to.
TEST(DefaultLogFilenameTest, NeverWritesAnotherUsersFileOrALink) {
  ScratchDir dir;
  // Must come before the default name is computed and last as long as the writers below, which are
  // given no file name and fall back to the default.
  ScopedTmpdir tmp(dir.path());
  const std::string name = defaultLogFilename();
  const std::string target = dir / "target";
  writeFile(target, "target\n");

  // The target belongs to this user, so the refusal can only be due to the link.
  std::filesystem::create_symlink(target, name);
  {
    LogFileWriter w(LogFileOptions{});
    const Error e = w.write("x\n");
    EXPECT_NE(e.text().find("is not a file of this user"), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("set log_filename"), std::string::npos) << e.text();
  }
  EXPECT_EQ(readFile(target), "target\n");
  // Removes the link itself, not the file it points to.
  std::filesystem::remove(name);

  writeFile(name, "mine\n");
  {
    LogFileWriter w(LogFileOptions{});
    ASSERT_TRUE(w.write("x\n").ok());
  }
  EXPECT_EQ(readFile(name), "mine\nx\n");

  // Reports the whole test as skipped, although the checks above have already run.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // Root could still open this file, so the failed write below shows that ownership is checked,
  // not merely the access permissions.
  ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
  {
    LogFileWriter w(LogFileOptions{});
    EXPECT_FALSE(w.write("y\n").ok());
  }
  EXPECT_EQ(readFile(name), "mine\nx\n");
}

}  // namespace
}  // namespace dravel
