/*
 * Exercises the file-system functions on files, links and a pipe made in the fixture's scratch
 * directory. The listing tests compare names, types, sizes and inodes with what was put there or
 * what lstat says, two of them with 9000 files so that more than one batch is read. The rest cover
 * status, directory creation, removal and the working directory, and check error texts word for
 * word.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "platform/file_system.h"

namespace dravel {
namespace {

namespace fs = std::filesystem;

class FileSystemTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so no test goes on with an empty
  // directory path.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string path(const std::string& name) const { return scratch_ / name; }
  void write(const std::string& name, const std::string& content) {
    testutil::writeFile(path(name), content);
  }

  testutil::ScratchDir scratch_{"dravel-fs"};
  const std::string dir_ = scratch_.path();
};

TEST_F(FileSystemTest, ListingIsSortedByBytesWithTypesAndSizes) {
  write("b", "12345");
  write("a", "");
  write("C", "xy");
  // std::string compares chars as unsigned, so the first byte, 0xc3, counts as 195 and not as a
  // negative value.
  write("\xc3\xa4", "z");  // "ä": sorts after every ASCII name
  write("a.txt", "abc");
  fs::create_directory(path("d"));
  fs::create_symlink("b", path("l"));
  fs::create_symlink("d", path("ld"));
  fs::create_symlink("nowhere", path("dangling"));
  ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);

  // A leftover entry shows that the listing replaces the vector rather than adding to it.
  std::vector<DirEntry> got{{"stale", DirEntry::Type::kOther, 1, {}}};
  ASSERT_TRUE(listDirectory(dir_, &got).ok());
  struct Want {
    const char* name;
    DirEntry::Type type;
    std::int64_t size;
  };
  const Want want[] = {
      {"C", DirEntry::Type::kRegular, 2},     {"a", DirEntry::Type::kRegular, 0},
      {"a.txt", DirEntry::Type::kRegular, 3}, {"b", DirEntry::Type::kRegular, 5},
      {"d", DirEntry::Type::kDirectory, 0},   {"dangling", DirEntry::Type::kSymlink, 0},
      {"l", DirEntry::Type::kSymlink, 0},     {"ld", DirEntry::Type::kSymlink, 0},
      {"p", DirEntry::Type::kOther, 0},       {"\xc3\xa4", DirEntry::Type::kRegular, 1},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].type, want[i].type) << want[i].name;
    EXPECT_EQ(got[i].size, want[i].size) << want[i].name;
  }
}

TEST_F(FileSystemTest, ALargeListingGivesEveryEntryItsOwnStatusWhoeverTakesIt) {
  // Thousands of entries are looked at in batches, whose status calls may
  // be spread over helper threads: each entry still comes once, with the
  // status of its own file, shared or not.
  constexpr int kFiles = 9000;
  // Sizes go round from 0 to 96, so neighbours differ and a status given to the wrong entry shows.
  // With the two entries below there are 9002: batches of 4096, 4096 and 810, the last under the
  // 1024 calls from which helpers are used.
  for (int i = 0; i < kFiles; ++i) write("f" + std::to_string(i), std::string(i % 97, 'x'));
  fs::create_directory(path("d"));
  fs::create_symlink("f1", path("l"));
  for (const bool share : {true, false}) {
    std::map<std::string, DirEntry> seen;
    ASSERT_TRUE(forEachDirEntry(
                    dir_,
                    [&](DirEntry&& e) { EXPECT_TRUE(seen.emplace(e.name, e).second) << e.name; },
                    ListingOptions{.lookAtFiles = true, .shareStatus = share})
                    .ok());
    ASSERT_EQ(seen.size(), kFiles + 2u) << share;
    EXPECT_EQ(seen["d"].type, FileType::kDirectory);
    EXPECT_EQ(seen["l"].type, FileType::kSymlink);
    // 7 and 97 share no factor, so this sample still meets each of the 97 sizes.
    for (int i = 0; i < kFiles; i += 7) {
      const DirEntry& e = seen["f" + std::to_string(i)];
      struct stat st;
      ASSERT_EQ(::lstat(path(e.name).c_str(), &st), 0);
      EXPECT_EQ(e.type, FileType::kRegular);
      EXPECT_EQ(e.size, i % 97) << e.name;
      // Sizes repeat after 97 files, so it is the inode that ties the status to this one file.
      EXPECT_EQ(e.identity.ino, static_cast<std::uint64_t>(st.st_ino)) << e.name;
    }
  }
}

TEST_F(FileSystemTest, AReaderTakesEachBatchAsItsOptionsSay) {
  // More files than one batch holds, so that the options change between
  // batches: a batch read without looking at the files gives them unlooked
  // at, the next one looks again; every entry comes once either way.
  constexpr int kFiles = 9000;
  // The + 1 leaves no file empty, so a size of 0 left by a missing status cannot pass for a real
  // one.
  for (int i = 0; i < kFiles; ++i) write("f" + std::to_string(i), std::string(i % 89 + 1, 'x'));
  fs::create_directory(path("d"));
  const ListingOptions byBatch[] = {
      {.lookAtFiles = false, .shareStatus = true},
      {.lookAtFiles = true, .shareStatus = true},
      {.lookAtFiles = true, .shareStatus = false},
      {.lookAtFiles = false, .shareStatus = false},
  };
  DirectoryReader reader;
  ASSERT_TRUE(reader.open(dir_).ok());
  std::map<std::string, DirEntry> seen;
  std::vector<DirEntry> batch;
  std::size_t batches = 0;
  for (;; ++batches) {
    // Of the 9001 entries the first 4096 come unlooked at, the next 4096 looked at with helpers
    // allowed, and the last 809 looked at without; the fourth options meet the empty batch that
    // ends the loop.
    const ListingOptions options = byBatch[batches % std::size(byBatch)];
    ASSERT_TRUE(reader.next(options, &batch).ok());
    if (batch.empty()) break;
    for (const DirEntry& e : batch) {
      EXPECT_TRUE(seen.emplace(e.name, e).second) << e.name;
      // Handled first because looked speaks of regular files only, and std::stoi would throw on
      // the empty rest of this name.
      if (e.name == "d") {
        EXPECT_EQ(e.type, FileType::kDirectory);
        continue;
      }
      EXPECT_EQ(e.type, FileType::kRegular) << e.name;
      // This holds where the directory gives its entries' types; files that come as DT_UNKNOWN are
      // looked at whatever the options say.
      EXPECT_EQ(e.looked, options.lookAtFiles) << e.name;
      if (!e.looked) continue;
      const int i = std::stoi(e.name.substr(1));
      EXPECT_EQ(e.size, i % 89 + 1) << e.name;
      struct stat st;
      ASSERT_EQ(::lstat(path(e.name).c_str(), &st), 0);
      EXPECT_EQ(e.identity.ino, static_cast<std::uint64_t>(st.st_ino)) << e.name;
    }
  }
  EXPECT_GE(batches, 2u) << "a listing this large comes in more than one batch";
  EXPECT_EQ(seen.size(), kFiles + 1u);
  ASSERT_TRUE(reader.next({}, &batch).ok());
  EXPECT_TRUE(batch.empty()) << "a reader at its end stays there";

  write("plain", "x");
  DirectoryReader notADirectory;
  const Error err = notADirectory.open(path("plain"));
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.text().find(path("plain")), std::string::npos) << err.text();
}

TEST_F(FileSystemTest, ListingErrorsNameThePath) {
  std::vector<DirEntry> got;
  ASSERT_TRUE(listDirectory(dir_, &got).ok());
  EXPECT_TRUE(got.empty());

  write("file", "x");
  // Must be gone after the failed call too.
  got.push_back(DirEntry{"stale", DirEntry::Type::kOther, 0, {}});
  Error err = listDirectory(path("file"), &got);
  EXPECT_EQ(err.text(), "open " + path("file") + ": Not a directory");
  EXPECT_FALSE(err.isNotFound());
  EXPECT_TRUE(got.empty());

  err = listDirectory(path("missing"), &got);
  EXPECT_EQ(err.text(), "open " + path("missing") + ": No such file or directory");
  EXPECT_TRUE(err.isNotFound());
}

TEST_F(FileSystemTest, StatusFollowsLinksAndTellsAbsenceApart) {
  write("f", "hello");
  // The set-user-ID bit shows that mode keeps more than the nine read, write and execute bits.
  ASSERT_EQ(::chmod(path("f").c_str(), 04751), 0);
  fs::create_directory(path("d"));
  fs::create_symlink("d", path("ld"));

  FileInfo info;
  ASSERT_TRUE(fileStatus(path("f"), &info).ok());
  EXPECT_TRUE(info.isRegular);
  EXPECT_FALSE(info.isDirectory);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.mode, 04751u);
  struct stat st;
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(info.modTime.time_since_epoch().count(),
            st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(info.identity.ino, st.st_ino);
  EXPECT_EQ(info.identity.size, 5);

  ASSERT_TRUE(fileStatus(path("ld"), &info).ok());
  EXPECT_TRUE(info.isDirectory);
  EXPECT_EQ(info.type, FileType::kDirectory);

  Error err = fileStatus(path("missing"), &info);
  EXPECT_TRUE(err.isNotFound());
  EXPECT_EQ(err.text(), "stat " + path("missing") + ": No such file or directory");
  // f exists but is no directory, so the system reports ENOTDIR, which does not count as absence.
  err = fileStatus(path("f/below"), &info);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(err.isNotFound());
}

TEST_F(FileSystemTest, MkdirAllCreatesParentsWithTheMask) {
  // The mask belongs to the whole process, so it is put back before a fatal assertion can leave
  // the test; 0777 without the bits of 027 gives the 0750 expected below.
  const mode_t oldMask = ::umask(027);
  EXPECT_TRUE(mkdirAll(path("a/b/c/")).ok());
  ::umask(oldMask);
  FileInfo info;
  ASSERT_TRUE(fileStatus(path("a/b/c"), &info).ok());
  EXPECT_TRUE(info.isDirectory);
  EXPECT_EQ(info.mode, 0750u);
  ASSERT_TRUE(fileStatus(path("a"), &info).ok());
  EXPECT_EQ(info.mode, 0750u);

  EXPECT_TRUE(mkdirAll(path("a/b")).ok());  // already there
  EXPECT_TRUE(mkdirAll(dir_).ok());

  write("file", "x");
  Error err = mkdirAll(path("file"));
  EXPECT_EQ(err.text(), "mkdir " + path("file") + ": Not a directory");
  // Parents are dealt with first, so the error names file, the element in the way, and not the
  // path asked for.
  err = mkdirAll(path("file/sub/x"));
  EXPECT_EQ(err.text(), "mkdir " + path("file") + ": Not a directory");
}

TEST_F(FileSystemTest, RemoveFileRemovesFilesOnly) {
  write("f", "x");
  EXPECT_TRUE(removeFile(path("f")).ok());
  EXPECT_FALSE(fs::exists(path("f")));

  Error err = removeFile(path("f"));
  EXPECT_TRUE(err.isNotFound());
  EXPECT_EQ(err.text(), "remove " + path("f") + ": No such file or directory");

  fs::create_directory(path("d"));
  // Linux's unlink answers EISDIR for a directory, where POSIX names EPERM.
  err = removeFile(path("d"));
  EXPECT_EQ(err.text(), "remove " + path("d") + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(path("d")));
}

TEST_F(FileSystemTest, CurrentDirectoryIsAbsolute) {
  std::string wd;
  ASSERT_TRUE(currentDirectory(&wd).ok());
  EXPECT_EQ(fs::path(wd), fs::current_path());
}

}  // namespace
}  // namespace dravel
