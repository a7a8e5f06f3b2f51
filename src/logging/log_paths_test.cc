/*
 * Checks path splitting, joining and cleaning on fixed examples, then directory creation beneath a
 * scratch directory, including the mode of the result and the error when a file is in the way.
 */
#include "logging/log_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "logging/log_test_util.h"

namespace dravel {
namespace {

TEST(LogPathsTest, DirectoryAndNameOfALogFile) {
  struct Case {
    std::string path, dir, base;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"main.log", ".", "main.log"},
      {"logs/main.log", "logs", "main.log"},
      {"/var/log/dravel/main.log", "/var/log/dravel", "main.log"},
      {"/main.log", "/", "main.log"},
      {"a//b/./c/../main.log", "a/b", "main.log"},
      {"../logs/main.log", "../logs", "main.log"},
      {"logs/", "logs", "logs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(joinPath(".", "files.log"), "files.log");
  EXPECT_EQ(joinPath("/var/log/", "files.log"), "/var/log/files.log");
  EXPECT_EQ(cleanPath("/../x/./y//"), "/x/y");
}

TEST(LogPathsTest, MakeDirsCreatesParentsAndAcceptsExisting) {
  logtest::ScratchDir dir;
  // A fixed mask keeps the mode check independent of the environment the test runs in: 0777 less
  // 022 leaves 0755.
  const mode_t oldMask = ::umask(022);
  EXPECT_TRUE(makeDirs(dir / "a/b/c", 0777).ok());
  EXPECT_TRUE(makeDirs(dir / "a/b/c", 0777).ok());
  ::umask(oldMask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  logtest::writeFile(dir / "f", "x");
  // The recursion reaches the file f first, so the error names f and not f/g.
  EXPECT_EQ(makeDirs(dir / "f/g", 0777).text(), "mkdir " + (dir / "f") + ": Not a directory");
}

}  // namespace
}  // namespace dravel
