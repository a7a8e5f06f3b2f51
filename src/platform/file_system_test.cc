// Behaviour every platform's file layer shares.
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace dravel {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own under the system's temporary one; the random suffix keeps
// parallel runs apart.
class PortableFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dravel-pfs-" + std::to_string(std::random_device{}()));
    // create_directories() returns false for a directory that already exists, so a name clash
    // fails the test instead of sharing files.
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    // With an error code, remove_all() reports a failed clean-up without throwing out of
    // TearDown().
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // Binary mode keeps Windows from widening line ends. The temporary stream closes at the end of
    // the statement, so the content is written out before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(PortableFileSystemTest, ReadAtReadsFromTheOffsetToTheEnd) {
  const std::string content = "0123456789";
  const std::string path = write("data", content);
  SourceFile file;
  ASSERT_TRUE(SourceFile::open(path, &file).ok());
  EXPECT_EQ(file.size(), 10);
  char buf[16];
  struct Case {
    std::int64_t offset;
    std::size_t n;
    const char* want;
  };
  // Asking for 16 bytes at offset 6 yields the 4 that are left. Offsets at the end (10) and past
  // it (20) succeed with no bytes.
  const Case cases[] = {{0, 4, "0123"}, {6, 16, "6789"}, {9, 1, "9"}, {10, 4, ""}, {20, 4, ""}};
  for (const Case& c : cases) {
    // Starts non-zero so that a call which leaves the count unset at the end of the file is
    // noticed.
    std::size_t got = 99;
    ASSERT_TRUE(file.readAt(buf, c.n, c.offset, &got).ok()) << c.offset;
    EXPECT_EQ(std::string(buf, got), c.want) << c.offset;
  }
}

TEST_F(PortableFileSystemTest, SourceFileRefusesWhatIsNoRegularFile) {
  SourceFile file;
  const std::string sub = (dir_ / "sub").string();
  fs::create_directory(sub);
  EXPECT_EQ(SourceFile::open(sub, &file).text(), "read " + sub + ": Is a directory");
  const Error missing = SourceFile::open((dir_ / "missing").string(), &file);
  EXPECT_TRUE(missing.isNotFound()) << missing.text();
}

TEST_F(PortableFileSystemTest, ListingAndStatusAgreeOnTheIdentity) {
  const std::string path = write("b", "content");
  write("a", "");
  fs::create_directory(dir_ / "c");
  std::vector<DirEntry> entries;
  ASSERT_TRUE(listDirectory(dir_.string(), &entries).ok());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[1].name, "b");
  EXPECT_EQ(entries[2].type, FileType::kDirectory);
  FileInfo info;
  ASSERT_TRUE(fileStatus(path, &info).ok());
  EXPECT_TRUE(info.isRegular);
  // The listing, the path's status and the open file must yield equal identities, or comparing one
  // with another would make an unchanged file look changed.
  EXPECT_EQ(entries[1].identity, info.identity);
  SourceFile file;
  ASSERT_TRUE(SourceFile::open(path, &file).ok());
  EXPECT_EQ(file.identity(), info.identity);
}

TEST_F(PortableFileSystemTest, MkdirAllMakesEveryMissingLevel) {
  const std::string deep = (dir_ / "x" / "y" / "z").string();
  ASSERT_TRUE(mkdirAll(deep).ok());
  // The second call finds every level in place and must still succeed.
  ASSERT_TRUE(mkdirAll(deep).ok());
  FileInfo info;
  ASSERT_TRUE(fileStatus(deep, &info).ok());
  EXPECT_TRUE(info.isDirectory);
  const std::string file = write("f", "x");
  EXPECT_FALSE(mkdirAll(file).ok());
}

}  // namespace
}  // namespace dravel
