/*
 * Checks the path rules and getAbsPath. The rules take the style as a parameter, so Windows and
 * POSIX tables both run here as plain text work. The getAbsPath tests depend on the real working
 * directory and time zone, which belong to the whole process: the fixture changes them before each
 * test and restores them afterwards, so these tests must not share a process with code running at
 * the same time that relies on either.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/test_support.h"
#include "process/paths.h"

namespace dravel {
namespace {

constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWin = PathStyle::kWindows;

struct CleanCase {
  PathStyle style;
  const char* in;
  const char* want;
};

TEST(PathsTest, CleanPath) {
  // A ".." removes the name before it; at a root it vanishes, and in a relative path with nothing
  // left to remove it stays. So "abc/def/../../.." loses def, then abc, and keeps the last "..".
  // On Windows the volume is never climbed out of: "c:abc\..\..\.\.\..\def" cancels abc, keeps two
  // ".." and remains relative to drive c: as "c:..\..\def".
  const CleanCase cases[] = {
      {kPosix, "", "."},
      {kPosix, "abc", "abc"},
      {kPosix, "a/b/c", "a/b/c"},
      {kPosix, ".", "."},
      {kPosix, "..", ".."},
      {kPosix, "../../abc", "../../abc"},
      {kPosix, "/", "/"},
      {kPosix, "/abc/", "/abc"},
      {kPosix, "abc/def/", "abc/def"},
      {kPosix, "abc//def//ghi", "abc/def/ghi"},
      {kPosix, "///abc", "/abc"},
      {kPosix, "abc/./def", "abc/def"},
      {kPosix, "/./abc/def", "/abc/def"},
      {kPosix, "abc/.", "abc"},
      {kPosix, "abc/def/../ghi/../jkl", "abc/jkl"},
      {kPosix, "abc/def/../..", "."},
      {kPosix, "/abc/def/../../..", "/"},
      {kPosix, "/..", "/"},
      {kPosix, "abc/def/../../..", ".."},
      {kPosix, "abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {kPosix, "abc//./../def", "def"},
      {kPosix, "abc/../../././../def", "../../def"},
      {kPosix, "a\\b", "a\\b"},
      {kPosix, "C:/x", "C:/x"},
      {kPosix, ".hidden/..x", ".hidden/..x"},
      {kWin, "", "."},
      {kWin, "c:", "c:."},
      {kWin, "c:\\", "c:\\"},
      {kWin, "C:/a/b/", "C:\\a\\b"},
      {kWin, "c:\\abc\\def\\..\\..", "c:\\"},
      {kWin, "c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {kWin, "c:..\\abc", "c:..\\abc"},
      {kWin, "/", "\\"},
      {kWin, "a/b\\c//d", "a\\b\\c\\d"},
      {kWin, "\\\\host\\share", "\\\\host\\share"},
      {kWin, "\\\\host\\share\\", "\\\\host\\share\\"},
      {kWin, "//host/share/a/../b", "\\\\host\\share\\b"},
      {kWin, "\\\\host\\share\\..\\..", "\\\\host\\share\\"},
      {kWin, "\\\\.\\share\\x", "\\share\\x"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(cleanPath(c.in, c.style), c.want)
        << (c.style == kWin ? "windows " : "posix ") << c.in;
  }
}

TEST(PathsTest, VolumeNameAndIsAbs) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* volume;
    bool abs;
  };
  // The volume comes back as written, with its letter case and slashes kept. A drive is absolute
  // only with a separator after it, while a host and share are absolute by themselves. A digit as
  // drive letter, a host or share that starts with a dot, and an absent or empty share name give
  // no volume.
  const Case cases[] = {
      {kPosix, "/a/b", "", true},
      {kPosix, "a/b", "", false},
      {kPosix, "", "", false},
      {kPosix, "C:\\foo", "", false},
      {kPosix, "//host/share", "", true},
      {kWin, "C:\\foo", "C:", true},
      {kWin, "c:/foo", "c:", true},
      {kWin, "c:", "c:", false},
      {kWin, "C:foo", "C:", false},
      {kWin, "1:\\foo", "", false},
      {kWin, "\\foo", "", false},
      {kWin, "foo", "", false},
      {kWin, "\\\\host\\share\\foo", "\\\\host\\share", true},
      {kWin, "//host/share", "//host/share", true},
      {kWin, "\\\\h\\s", "\\\\h\\s", true},
      {kWin, "\\\\.\\share", "", false},
      {kWin, "\\\\host\\.share", "", false},
      {kWin, "\\\\\\share\\x", "", false},
      {kWin, "\\\\host\\\\share", "", false},
      {kWin, "\\\\host", "", false},
      {kWin, "\\\\host\\", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(volumeName(c.path, c.style), c.volume) << c.path;
    EXPECT_EQ(isAbsPath(c.path, c.style), c.abs) << c.path;
  }
}

TEST(PathsTest, JoinDirAndBase) {
  struct Case {
    PathStyle style;
    const char* a;
    const char* b;
    const char* join;
  };
  // Empty parts add no separator, and two empty parts give "", unlike cleanPath, which turns ""
  // into ".". An absolute second part does not replace the first: "a" and "/b" give "a/b".
  // Cleaning follows the join, so "/a/" and "../b" give "/b".
  const Case joins[] = {
      {kPosix, "a", "b", "a/b"}, {kPosix, "", "b", "b"},           {kPosix, "a", "", "a"},
      {kPosix, "", "", ""},      {kPosix, "/a/", "../b", "/b"},    {kPosix, "a", "/b", "a/b"},
      {kPosix, "/", "x", "/x"},  {kWin, "C:\\a", "b", "C:\\a\\b"}, {kWin, "a/b", "c", "a\\b\\c"},
  };
  for (const Case& c : joins) EXPECT_EQ(joinPath(c.a, c.b, c.style), c.join) << c.a << " + " << c.b;

  struct Split {
    PathStyle style;
    const char* path;
    const char* dir;
    const char* base;
  };
  // The two halves treat a trailing separator differently: for "/a/b/" the directory is all before
  // the last slash, "/a/b", while the base ignores that slash and is "b". Joining the halves
  // therefore need not give the path back.
  const Split splits[] = {
      {kPosix, "/a/b", "/a", "b"},
      {kPosix, "/a/b/", "/a/b", "b"},
      {kPosix, "a", ".", "a"},
      {kPosix, "/a", "/", "a"},
      {kPosix, "/", "/", "/"},
      {kPosix, "", ".", "."},
      {kPosix, "x/../y/z", "y", "z"},
      {kWin, "C:\\a\\b", "C:\\a", "b"},
      {kWin, "C:a", "C:.", "a"},
      {kWin, "C:\\", "C:\\", "\\"},
      {kWin, "\\\\host\\share\\x", "\\\\host\\share\\", "x"},
      {kWin, "\\\\host\\share", "\\\\host\\share", "\\"},
  };
  for (const Split& s : splits) {
    EXPECT_EQ(dirPart(s.path, s.style), s.dir) << s.path;
    EXPECT_EQ(baseName(s.path, s.style), s.base) << s.path;
  }
}

using testutil::utc;

// Runs in a fresh working directory in Moscow time; puts both back.
class GetAbsPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held as a descriptor, so the way back needs no path lookup and works even from a directory
    // that has been removed.
    oldWd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(oldWd_, 0);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/dravel-paths-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    zone_.use("Europe/Moscow");
  }
  void TearDown() override {
    // Leaving comes before the rmdir, which needs an empty directory; the tests only build names
    // under dir_ and create nothing there.
    EXPECT_EQ(::fchdir(oldWd_), 0);
    ::close(oldWd_);
    ::rmdir(dir_.c_str());
  }

  int oldWd_ = -1;
  std::string dir_;
  testutil::ScopedTimeZone zone_;  // puts the zone back when the test ends
};

TEST_F(GetAbsPathTest, ExpandsJoinsCleansAndMakesAbsolute) {
  const WallTime moment = utc(2019, 9, 27, 11, 5, 9);  // 14:05:09 MSK
  // Parent of the scratch directory, where "../up" must lead: /tmp/up/f.
  const std::string up = dirPart(dir_);
  struct Case {
    const char* dir;
    const char* file;
    std::string want;
  };
  // Only text is compared, so none of these paths has to exist. In "/data/./x/../y//" the dot
  // goes, x is cancelled and the double slash shrinks, which leaves /data/y/f; in "/.." the climb
  // stops at the root.
  const Case cases[] = {
      {"out/%Y", "a.txt", dir_ + "/out/2019/a.txt"},
      {"", "a.txt", dir_ + "/a.txt"},
      {"in", "", dir_ + "/in"},
      {"", "", dir_},
      {"/srv/in/", "", "/srv/in"},
      {"/data/%x", "f", "/data/09/27/19/f"},
      {"/a/%Y%m%d", "", "/a/20190927"},
      {"/data/./x/../y//", "f", "/data/y/f"},
      {"../up", "f", up + "/up/f"},
      {"/..", "f", "/f"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    ASSERT_TRUE(getAbsPath(c.dir, c.file, moment, &out).ok()) << c.dir;
    EXPECT_EQ(out, c.want) << c.dir << " + " << c.file;
  }
}

TEST_F(GetAbsPathTest, ReadsTheClockWhenNotGivenAMoment) {
  std::string out;
  ASSERT_TRUE(getAbsPath("x/%Y", "f", &out).ok());
  // The year may turn between the two reads; accept either side.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const int year = tm.tm_year + 1900;
  // The clock is read after the path was built, so the path can only be a year behind: built in
  // the last second of 2024 and checked in 2025, it matches year - 1.
  EXPECT_TRUE(out == dir_ + "/x/" + std::to_string(year) + "/f" ||
              out == dir_ + "/x/" + std::to_string(year - 1) + "/f")
      << out;
}

TEST_F(GetAbsPathTest, FailsOnlyWhenTheWorkingDirectoryIsGone) {
  char tmpl[] = "/tmp/dravel-gone-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ASSERT_EQ(::chdir(tmpl), 0);
  // The process still stands in the directory it removes, so asking for its path must now fail.
  ASSERT_EQ(::rmdir(tmpl), 0);
  std::string out = "stale";
  const Error err = getAbsPath("rel", "f", WallTime{}, &out);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(out, "");
  // Only the operation's name is checked, as the rest of the text comes from the system.
  EXPECT_NE(err.text().find("getwd"), std::string::npos) << err.text();
  // Absolute texts need no working directory.
  ASSERT_TRUE(getAbsPath("/abs", "f", WallTime{}, &out).ok());
  EXPECT_EQ(out, "/abs/f");
}

}  // namespace
}  // namespace dravel
