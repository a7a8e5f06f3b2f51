/*
 * Runs copyFile and moveFile on real files and checks content, permission bits, error texts and
 * the names left in each directory, so that a stray staging file shows up. The fixture repeats
 * each of its tests for both staging ways, gives it a fresh directory, and resets the staging
 * switch and the move hook afterwards, since both live outside the fixture. Moves between file
 * systems use a second directory under /dev/shm, and tests that need a full or read-only target
 * mount a small tmpfs; where these can't be had, the test or that part of it is skipped. Changes
 * between a move's copy and its delete are made through the hook.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "platform/file_copy.h"
#include "process/file_ops.h"
#include "process/md5.h"

namespace dravel {
namespace {

namespace fs = std::filesystem;

// mkdtemp overwrites the X characters in place, so it gets the string's own writable buffer.
// Returns an empty string on failure; the caller removes the directory.
std::string makeTempDir(const char* under) {
  std::string tmpl = std::string(under) + "/dravel-ops-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// The mode is set by chmod after the write because the umask would trim a mode given at creation.
// The temporary stream is closed at the end of its statement, so the content is written out before
// the mode changes.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string, so a test that expects empty content must also check
// that the file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory order is unspecified, hence the sort. Hidden names are included, which is what exposes
// a staging file left behind.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps the set-ID and sticky bits along with rwx. A failed stat also gives 0, the same as a file
// with no permission bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The i / 4096 term makes neighbouring blocks differ: byte 0 is 0, while byte 4096 is 1, because
// 4096 * 131 is a multiple of 256. Without it all blocks would be alike, and a copy that swapped
// or repeated one would pass.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// Collects the lines the main logger writes during a test.
class CaptureSink : public LogSink {
 public:
  // The logger takes ownership of the sink, so the text is shared with the test, which reads it
  // after the sink has been taken off again.
  explicit CaptureSink(std::shared_ptr<std::string> out) : out_(std::move(out)) {}
  Error write(std::string_view line) override {
    out_->append(line);
    return Error();
  }

 private:
  std::shared_ptr<std::string> out_;
};

// Each test runs both ways a copy can be staged: the unnamed temporary file
// and the hidden name used where the file system has no unnamed files.
class FileOpsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    setNamedTemporaryForTest(GetParam());
    dir_ = makeTempDir("/tmp");
    // With an empty dir_, path("src") would be "/src" and the test would work in the root
    // directory; a fatal failure here keeps the test body from running.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    setNamedTemporaryForTest(false);
    setMoveAfterCopyHookForTest(nullptr);
    // Mounts go before the directories, since a mount point in use can't be removed. MNT_DETACH
    // takes the mount out of the tree even if something on it is still open.
    for (const std::string& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
    for (const std::string& d : extraDirs_) fs::remove_all(d);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A small tmpfs at dir_/name; empty when mounting is not permitted here.
  std::string mountTmpfs(const std::string& name, const char* size) {
    const std::string m = path(name);
    fs::create_directory(m);
    // Callers put errno into their skip message, so nothing that may change it belongs on this
    // failure path.
    if (::mount("tmpfs", m.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
      return "";
    mounts_.push_back(m);
    return m;
  }

  // A directory on another file system than dir_, or empty.
  std::string otherFileSystemDir() {
    const std::string d = makeTempDir("/dev/shm");
    if (d.empty()) return "";
    // Recorded before the device check, so the directory is cleaned up even when it turns out to
    // be unusable.
    extraDirs_.push_back(d);
    struct stat a, b;
    // /tmp and /dev/shm may share a device. A move between them would then be a plain rename, and
    // the tests of the copy-and-delete branch would prove nothing.
    if (::stat(dir_.c_str(), &a) != 0 || ::stat(d.c_str(), &b) != 0 || a.st_dev == b.st_dev)
      return "";
    return d;
  }

  std::string dir_;
  std::vector<std::string> mounts_;
  // Directories outside dir_, which removing dir_ would not reach.
  std::vector<std::string> extraDirs_;
};

INSTANTIATE_TEST_SUITE_P(Staging, FileOpsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "HiddenName" : "Unnamed";
                         });

TEST_P(FileOpsTest, CopyReplacesAnExistingFileAndLeavesNothingElse) {
  // The extra 11 bytes leave a partial last block, so a copy that handles only whole blocks fails.
  const std::string content = patterned(3 * 1024 * 1024 + 11);
  writeFile(path("src"), content);
  writeFile(path("dst"), std::string(5 * 1024 * 1024, 'x'));  // longer than the new content
  ASSERT_TRUE(copyFile(path("src"), path("dst")).ok());
  EXPECT_EQ(readFile(path("dst")), content);
  EXPECT_EQ(readFile(path("src")), content);
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"dst", "src"}));

  writeFile(path("empty"), "");
  ASSERT_TRUE(copyFile(path("empty"), path("new")).ok());
  EXPECT_TRUE(exists(path("new")));
  EXPECT_EQ(readFile(path("new")), "");
}

TEST_P(FileOpsTest, CopyFromAnOpenSourceCopiesTheFileBehindTheDescriptor) {
  // What the worker fingerprinted is what it copies, even if a producer
  // replaces the file under the same name in between.
  const std::string content = patterned(2 * 1024 * 1024 + 5);
  // The mode differs from the newcomer's 0644, which shows that the permission bits, too, come
  // from the open descriptor and not from the path.
  writeFile(path("src"), content, 0640);
  SourceFile in;
  ASSERT_TRUE(SourceFile::open(path("src"), &in).ok());
  writeFile(path("newer"), "newer content");
  ASSERT_EQ(::rename(path("newer").c_str(), path("src").c_str()), 0);
  for (const char* dst : {"dst1", "dst2"}) {  // one descriptor serves several rules
    // The second copy must start at the beginning of the file again although the first has already
    // read it through.
    ASSERT_TRUE(copyFile(in, path("src"), path(dst)).ok()) << dst;
    EXPECT_EQ(readFile(path(dst)), content) << dst;
    EXPECT_EQ(modeOf(path(dst)), 0640u) << dst;
  }
}

TEST_P(FileOpsTest, CopyOntoItselfKeepsTheContent) {
  // Opening the destination for truncation would empty the source here before a byte was read.
  writeFile(path("f"), "precious");
  ASSERT_TRUE(copyFile(path("f"), path("f")).ok());
  EXPECT_EQ(readFile(path("f")), "precious");
  // A hard link is the same file under another name, so comparing the two paths would not reveal
  // it.
  fs::create_hard_link(path("f"), path("link"));
  ASSERT_TRUE(copyFile(path("f"), path("link")).ok());
  EXPECT_EQ(readFile(path("link")), "precious");
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"f", "link"}));
}

TEST_P(FileOpsTest, APipeAsSourceFailsInsteadOfWaiting) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  // Opening a pipe for reading normally waits until a writer appears, so a regression here would
  // show as a hang rather than a failed check.
  const Error err = copyFile(path("pipe"), path("dst"));
  EXPECT_EQ(err.text(), "read " + path("pipe") + ": not a regular file");
  EXPECT_FALSE(exists(path("dst")));
}

// Rules of several workers may write the same destination at once: whoever
// renames last wins, and the result is always one whole copy.
TEST_P(FileOpsTest, ConcurrentCopiesToOneDestinationLeaveOneWholeCopy) {
  constexpr int kThreads = 4;
  std::vector<std::string> contents;
  for (int t = 0; t < kThreads; ++t) {
    // Each source has its own letter and length, such as 262146 times 'c' for thread 2, so a mixed
    // or cut-off result matches none of them.
    contents.push_back(std::string(256 * 1024 + t, static_cast<char>('a' + t)));
    writeFile(path("src" + std::to_string(t)), contents.back());
  }
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const Error err = copyFile(path("src" + std::to_string(t)), path("dst"));
        if (!err.ok()) errors[t] = err.text();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  const std::string got = readFile(path("dst"));
  EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end())
      << got.size() << " bytes";
  // Four sources and one destination make five names; any more would be staging files left behind.
  EXPECT_EQ(names(dir_).size(), static_cast<std::size_t>(kThreads + 1));
}

TEST_P(FileOpsTest, CopyCarriesPermissionBitsWhateverTheMask) {
  // Under this mask a newly created file gets no group or other bits, so the expected modes come
  // out only if the copy sets them explicitly.
  const mode_t oldMask = ::umask(077);
  // The last entry, mode 0, can be opened for reading only by a user who bypasses permission
  // checks, such as root.
  const mode_t modes[] = {0644, 0755, 0444, 0400, 0600, 0777, 04755, 02755, 01755, 06777, 0};
  for (mode_t mode : modes) {
    writeFile(path("src"), "data", mode);
    // Confirms that the source really carries the special bits before the copy is judged by them.
    ASSERT_EQ(modeOf(path("src")), mode);
    const Error err = copyFile(path("src"), path("dst"));
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(modeOf(path("dst")), mode) << std::oct << mode;
    EXPECT_EQ(readFile(path("dst")), "data");
    ::unlink(path("dst").c_str());
  }
  ::umask(oldMask);
}

TEST_P(FileOpsTest, FailedCopyLeavesTheOldDestinationAndNoDebris) {
  writeFile(path("dst"), "old content");
  fs::create_directory(path("subdir"));
  struct Case {
    std::string src;
    std::string dst;
    std::string error;
    bool notFound;
  };
  // A missing source and a missing destination directory both count as not found, so isNotFound()
  // alone does not tell which side is absent. In the last two rows `dst` serves as the source and
  // must stay intact as well.
  const Case cases[] = {
      {path("missing"), path("dst"), "open " + path("missing") + ": No such file or directory",
       true},
      {path("subdir"), path("dst"), "read " + path("subdir") + ": Is a directory", false},
      {path("dst"), path("nodir/x"), "open " + path("nodir/x") + ": No such file or directory",
       true},
      {path("dst"), path("subdir"), "open " + path("subdir") + ": Is a directory", false},
  };
  for (const Case& c : cases) {
    const Error err = copyFile(c.src, c.dst);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(err.isNotFound(), c.notFound) << c.error;
    EXPECT_EQ(readFile(path("dst")), "old content");
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"dst", "subdir"})) << c.error;
    EXPECT_TRUE(fs::is_empty(path("subdir")));
  }
}

TEST_P(FileOpsTest, CopyOntoAFullFileSystemKeepsTheOldDestination) {
  const std::string small = mountTmpfs("small", "1m");
  if (small.empty())
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  writeFile(small + "/dst", "old content");
  writeFile(path("big"), patterned(3 * 1024 * 1024));
  const Error err = copyFile(path("big"), small + "/dst");
  // The error names the path the caller asked for, whichever way the copy is staged.
  EXPECT_EQ(err.text(), "write " + small + "/dst: No space left on device");
  EXPECT_EQ(readFile(small + "/dst"), "old content");
  EXPECT_EQ(names(small), std::vector<std::string>{"dst"});
  // The space came back: a file that fits can still be copied.
  writeFile(path("fits"), "fits");
  EXPECT_TRUE(copyFile(path("fits"), small + "/dst").ok());
  EXPECT_EQ(readFile(small + "/dst"), "fits");
}

TEST_P(FileOpsTest, CopyOntoAReadOnlyFileSystemFails) {
  const std::string ro = mountTmpfs("ro", "1m");
  if (ro.empty())
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  writeFile(ro + "/dst", "old content");
  // The mount starts out writable so that the old destination can be created, and only then turns
  // read-only.
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  writeFile(path("src"), "new");
  const Error err = copyFile(path("src"), ro + "/dst");
  EXPECT_EQ(err.text(), "open " + ro + "/dst: Read-only file system");
  EXPECT_EQ(readFile(ro + "/dst"), "old content");
}

TEST_P(FileOpsTest, MoveWithinAFileSystemRenames) {
  writeFile(path("src"), "payload", 0640);
  struct stat before;
  ASSERT_EQ(::stat(path("src").c_str(), &before), 0);
  ASSERT_TRUE(moveFile(path("src"), path("dst")).ok());
  struct stat after;
  ASSERT_EQ(::stat(path("dst").c_str(), &after), 0);
  // The same inode number shows that the file was renamed and not copied.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(exists(path("src")));
  EXPECT_EQ(readFile(path("dst")), "payload");

  const Error err = moveFile(path("src"), path("again"));
  EXPECT_EQ(err.text(),
            "rename " + path("src") + " " + path("again") + ": No such file or directory");
  EXPECT_FALSE(exists(path("again")));
}

TEST_P(FileOpsTest, MoveAcrossFileSystemsCopiesAndDeletes) {
  const std::string other = otherFileSystemDir();
  if (other.empty()) GTEST_SKIP() << "no second file system next to /tmp";
  const std::string content = patterned(2 * 1024 * 1024 + 5);
  writeFile(path("src"), content, 0751);
  // An existing destination makes this cover replacement too; its old content and mode must both
  // give way to the source's.
  writeFile(other + "/dst", "old");
  ASSERT_TRUE(moveFile(path("src"), other + "/dst").ok());
  EXPECT_FALSE(exists(path("src")));
  EXPECT_EQ(readFile(other + "/dst"), content);
  EXPECT_EQ(modeOf(other + "/dst"), 0751u);
  EXPECT_EQ(names(other), std::vector<std::string>{"dst"});
}

TEST_P(FileOpsTest, FailedMoveAcrossFileSystemsKeepsTheSource) {
  const std::string small = mountTmpfs("small", "1m");
  if (small.empty())
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: " << std::strerror(errno);
  const std::string content = patterned(2 * 1024 * 1024);
  writeFile(path("src"), content);
  const Error err = moveFile(path("src"), small + "/dst");
  EXPECT_EQ(err.text(), "write " + small + "/dst: No space left on device");
  // The delete comes only after a complete copy, so running out of space midway must leave the
  // source whole.
  EXPECT_EQ(readFile(path("src")), content);
  EXPECT_TRUE(names(small).empty());
}

// A MoveHook is a plain function pointer and can't capture anything, so the path it received is
// passed back through this global.
std::string hookSource;
void removeSource(const std::string& src) {
  hookSource = src;
  ::unlink(src.c_str());
}
// Puts something that is not a regular file at the source path, which copyAndDelete must refuse to
// remove. The file inside would also stop a plain rmdir.
void replaceSourceWithADirectory(const std::string& src) {
  ::unlink(src.c_str());
  ::mkdir(src.c_str(), 0755);
  std::ofstream(src + "/inside") << "x";
}

TEST_P(FileOpsTest, SourceRemovedByOthersBeforeTheDeleteIsAWarning) {
  const std::string other = otherFileSystemDir();
  if (other.empty()) GTEST_SKIP() << "no second file system next to /tmp";
  writeFile(path("src"), "payload");
  auto lines = std::make_shared<std::string>();
  log.setSink(std::make_unique<CaptureSink>(lines));
  setMoveAfterCopyHookForTest(removeSource);
  const Error err = moveFile(path("src"), other + "/dst");
  // The sink comes off right after the move, so the string holds only what was logged up to then.
  log.setSink(nullptr);
  // The hook has unlinked the source, so the status lookup before the delete reports it as not
  // found. The data has already arrived, which is why the move logs a warning and still succeeds.
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(hookSource, path("src"));
  EXPECT_EQ(readFile(other + "/dst"), "payload");
  EXPECT_NE(lines->find("Файл перемещён, но удалить его не получилось: удалён кем-то ещё."),
            std::string::npos)
      << *lines;
  EXPECT_NE(lines->find("src=" + path("src")), std::string::npos) << *lines;
  EXPECT_NE(lines->find("dst=" + other + "/dst"), std::string::npos) << *lines;
  EXPECT_NE(lines->find("No such file or directory"), std::string::npos) << *lines;
}

TEST_P(FileOpsTest, SourceThatCannotBeDeletedLeavesBothCopies) {
  const std::string other = otherFileSystemDir();
  if (other.empty()) GTEST_SKIP() << "no second file system next to /tmp";
  writeFile(path("src"), "payload");
  setMoveAfterCopyHookForTest(replaceSourceWithADirectory);
  const Error err = moveFile(path("src"), other + "/dst");
  EXPECT_EQ(err.text(), "Файл перемещён. Но удалить его не получилось. remove " + path("src") +
                            ": replaced since it was checked");
  // The copy has to stay: the file it was made from is no longer at the source path, so removing
  // it could lose the only data.
  EXPECT_EQ(readFile(other + "/dst"), "payload");
  EXPECT_TRUE(exists(path("src")));
}

// Appending keeps the inode but changes the identity recorded at open. That leads copyAndDelete to
// the branch that drops the copy, unlike a replaced file, where the copy stays.
void appendToSource(const std::string& src) { std::ofstream(src, std::ios::app) << " and more"; }

TEST_P(FileOpsTest, SourceRewrittenDuringAMoveIsKeptAndTheCopyRemoved) {
  const std::string other = otherFileSystemDir();
  if (other.empty()) GTEST_SKIP() << "no second file system next to /tmp";
  writeFile(path("src"), "payload");
  setMoveAfterCopyHookForTest(appendToSource);
  const Error err = moveFile(path("src"), other + "/dst");
  EXPECT_EQ(err.text(), "read " + path("src") + ": changed while it was moved; the source is kept");
  EXPECT_EQ(readFile(path("src")), "payload and more");
  EXPECT_FALSE(exists(other + "/dst"));
  // An iterator on a directory equals the end iterator only when the directory is empty.
  EXPECT_EQ(fs::directory_iterator(other), fs::directory_iterator()) << "no debris";
}

// The check of a move's copy runs on the copy-and-delete branch only, with
// the copy in place: a refused copy goes and the source stays; a passed one
// lets the move finish.
TEST_P(FileOpsTest, MoveCopyCheckDecidesWhetherTheSourceGoes) {
  const std::string other = otherFileSystemDir();
  if (other.empty()) GTEST_SKIP() << "no second file system next to /tmp";
  struct Case {
    const char* name;
    bool crossDevice;
    bool refuse;
  };
  const Case cases[] = {
      {"refused across file systems", true, true},
      {"passed across file systems", true, false},
      {"rename runs no check", false, true},
  };
  for (const Case& c : cases) {
    const std::string dst = (c.crossDevice ? other : dir_) + "/moved";
    writeFile(path("src"), "payload");
    SourceFile in;
    ASSERT_TRUE(SourceFile::open(path("src"), &in).ok());
    int calls = 0;
    std::string seen;
    const MoveCopyCheck check = [&](const SourceFile& from, const std::string& copy) {
      ++calls;
      // Reads the copy while the check is running, to prove that it is complete under its final
      // name by then.
      seen = readFile(copy);
      EXPECT_TRUE(from.identity() == in.identity()) << c.name;
      return c.refuse ? Error::msg("verify " + copy + ": differs") : Error();
    };
    const Error err = moveFile(in, path("src"), dst, OnExisting::kReplace, check);
    EXPECT_EQ(calls, c.crossDevice ? 1 : 0) << c.name;
    if (c.crossDevice) {
      EXPECT_EQ(seen, "payload") << c.name;
    }
    // True for the first row only. The rename row also asks for a refusal, but its check is never
    // called, so the source goes and the destination appears.
    const bool kept = c.crossDevice && c.refuse;
    EXPECT_EQ(err.text(), kept ? "verify " + dst + ": differs" : "") << c.name;
    EXPECT_EQ(exists(path("src")), kept) << c.name;
    EXPECT_EQ(exists(dst), !kept) << c.name;
    ::unlink(dst.c_str());
    ::unlink(path("src").c_str());
  }
}

TEST_P(FileOpsTest, CopyOfASourceChangedSinceItWasOpenedIsNotPublished) {
  writeFile(path("src"), "first");
  SourceFile in;
  ASSERT_TRUE(SourceFile::open(path("src"), &in).ok());
  // The append goes to the same inode that `in` holds open, so the change is visible through the
  // descriptor; a file renamed over the path would leave the open one as it was.
  std::ofstream(path("src"), std::ios::app) << " and second";
  const Error err = copyFile(in, path("src"), path("dst"));
  EXPECT_EQ(err.text(), "read " + path("src") + ": changed while it was copied");
  EXPECT_FALSE(exists(path("dst")));
  // The one entry left is the source itself, so neither the copy nor a staging file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_P(FileOpsTest, ACopyWritesTheBytesItsFingerprintWasTakenFrom) {
  // A small file's fingerprint leaves its bytes for the copy, which writes
  // them without reading the file again, with the same checks as a copy
  // that reads: permission bits carried, a changed source not published.
  const std::string small = patterned(4096 + 7);
  // Mode 0604 is not what a usual umask would produce, so it arrives only if it is carried over.
  writeFile(path("src"), small, 0604);
  SourceFile in;
  ASSERT_TRUE(SourceFile::open(path("src"), &in).ok());
  std::string hex, kept;
  ASSERT_TRUE(hash_source_md5(in, path("src"), &hex, &kept).ok());
  EXPECT_EQ(kept, small);
  ASSERT_TRUE(copyFile(in, path("src"), path("dst"), OnExisting::kReplace, kept).ok());
  EXPECT_EQ(readFile(path("dst")), small);
  EXPECT_EQ(modeOf(path("dst")), 0604u);
  std::string again;
  ASSERT_TRUE(hash_file_md5(path("dst"), &again).ok());
  EXPECT_EQ(again, hex);

  std::ofstream(path("src"), std::ios::app) << "more";
  // The kept bytes are still the complete old content, yet the copy must fail, because the source
  // no longer matches the identity it was opened with.
  const Error err = copyFile(in, path("src"), path("dst2"), OnExisting::kReplace, kept);
  EXPECT_EQ(err.text(), "read " + path("src") + ": changed while it was copied");
  EXPECT_FALSE(exists(path("dst2")));

  // Above the kept size nothing is kept, and the copy reads the file.
  writeFile(path("big"), patterned(kKeptContentBytes + 1));
  SourceFile bigIn;
  ASSERT_TRUE(SourceFile::open(path("big"), &bigIn).ok());
  // `kept` still holds the small file's bytes at this point, so the check below also shows that
  // the call clears it. An empty string is the default for copyFile's content as well.
  ASSERT_TRUE(hash_source_md5(bigIn, path("big"), &hex, &kept).ok());
  EXPECT_TRUE(kept.empty());
}

TEST_P(FileOpsTest, MoveOfAnOpenSourceLeavesAPathThatNamesAnotherFile) {
  const std::string other = otherFileSystemDir();
  for (const std::string& dstDir : {dir_, other}) {
    if (dstDir.empty()) continue;
    SCOPED_TRACE(dstDir);
    writeFile(path("src"), "checked");
    SourceFile in;
    ASSERT_TRUE(SourceFile::open(path("src"), &in).ok());
    // Swapped for a link to another file after the check.
    writeFile(path("secret"), "secret");
    ASSERT_EQ(::unlink(path("src").c_str()), 0);
    // The source is looked up without following links, so the path now shows a link and not the
    // regular file that was opened.
    ASSERT_EQ(::symlink(path("secret").c_str(), path("src").c_str()), 0);
    const Error err = moveFile(in, path("src"), dstDir + "/dst");
    // The text is not compared because it depends on the branch: a rename is refused before
    // anything happens, while a copy and delete fails only at the delete.
    EXPECT_FALSE(err.ok());
    EXPECT_TRUE(fs::is_symlink(path("src")));
    // A copy may remain after the copy-and-delete branch, which keeps it when the source path was
    // replaced. It must come from the descriptor and not from the link's target.
    if (exists(dstDir + "/dst")) {
      EXPECT_EQ(readFile(dstDir + "/dst"), "checked") << "only the checked content may arrive";
    }
    ::unlink(path("src").c_str());
    ::unlink((dstDir + "/dst").c_str());
  }
}

// Told to keep what is there, a copy or a move fails as "exists" and changes
// nothing: the old file stays, the source stays, no copy is left behind.
TEST_P(FileOpsTest, KeepingAnExistingDestinationChangesNothing) {
  const std::string other = otherFileSystemDir();
  // A subdirectory is used on the first file system so that the count of entries below does not
  // include the source.
  for (const std::string& dstDir : {dir_ + "/out", other}) {
    if (dstDir.empty()) continue;
    SCOPED_TRACE(dstDir);
    fs::create_directories(dstDir);
    writeFile(dstDir + "/dst", "old");
    writeFile(path("src"), "new");
    SourceFile in;
    ASSERT_TRUE(SourceFile::open(path("src"), &in).ok());
    const Error copied = copyFile(in, path("src"), dstDir + "/dst", OnExisting::kKeep);
    EXPECT_TRUE(copied.isExists()) << copied.text();
    const Error moved = moveFile(in.identity(), path("src"), dstDir + "/dst", OnExisting::kKeep);
    EXPECT_TRUE(moved.isExists()) << moved.text();
    EXPECT_EQ(readFile(dstDir + "/dst"), "old");
    EXPECT_EQ(readFile(path("src")), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dstDir), fs::directory_iterator()), 1)
        << "no debris";
    // The identity taken before the two refused attempts still fits, so those left the very same
    // file at the path. Keeping existing files must not get in the way of a free name.
    ASSERT_TRUE(moveFile(in.identity(), path("src"), dstDir + "/free", OnExisting::kKeep).ok());
    EXPECT_EQ(readFile(dstDir + "/free"), "new");
    fs::remove_all(dstDir);
  }
}

// A move made on a look alone (no open file) moves the file looked at, or
// nothing: a newcomer at the path stays where it is.
TEST_P(FileOpsTest, MoveOfALookedAtSourceMovesOnlyThatFile) {
  const std::string other = otherFileSystemDir();
  for (const std::string& dstDir : {dir_, other}) {
    if (dstDir.empty()) continue;
    SCOPED_TRACE(dstDir);
    writeFile(path("src"), "looked at");
    FileInfo looked;
    // Only the status is taken and no descriptor is held, so on the other file system the move has
    // to open the source itself and compare it with this identity.
    ASSERT_TRUE(linkStatus(path("src"), &looked).ok());
    ASSERT_TRUE(moveFile(looked.identity, path("src"), dstDir + "/dst").ok());
    EXPECT_EQ(readFile(dstDir + "/dst"), "looked at");
    EXPECT_FALSE(exists(path("src")));

    writeFile(path("src"), "looked at");
    ASSERT_TRUE(linkStatus(path("src"), &looked).ok());
    // Both files exist side by side before the rename, so their inode numbers differ. Unlinking
    // first and creating afterwards could reuse the number, and the newcomer might pass for the
    // file looked at.
    writeFile(path("newcomer"), "newcomer");
    ASSERT_EQ(::rename(path("newcomer").c_str(), path("src").c_str()), 0);
    const Error err = moveFile(looked.identity, path("src"), dstDir + "/again");
    EXPECT_EQ(err.text(), "rename " + path("src") + ": replaced since it was checked");
    EXPECT_EQ(readFile(path("src")), "newcomer");
    // The identity is compared before the rename, so the newcomer never reaches the destination.
    EXPECT_FALSE(exists(dstDir + "/again"));
    ::unlink(path("src").c_str());
    ::unlink((dstDir + "/dst").c_str());
  }
}

// These cases involve no staging, so this is a plain test outside the fixture and it removes its
// own directory.
TEST(SourceFileTest, OpenRefusesLinksPipesAndDirectories) {
  const std::string dir = makeTempDir("/tmp");
  writeFile(dir + "/target", "t");
  ASSERT_EQ(::symlink((dir + "/target").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/dir").c_str(), 0700), 0);
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"link", "open " + dir + "/link: is a symbolic link"},
      {"fifo", "read " + dir + "/fifo: not a regular file"},
      {"dir", "read " + dir + "/dir: Is a directory"},
  };
  for (const auto& c : cases) {
    SourceFile f;
    EXPECT_EQ(SourceFile::open(dir + "/" + c.name, &f).text(), c.want);
  }
  SourceFile f;
  ASSERT_TRUE(SourceFile::open(dir + "/target", &f).ok());
  // Opening a pipe without waiting for a writer takes O_NONBLOCK; the flag must be off again on
  // the descriptor that is handed out.
  EXPECT_EQ(::fcntl(f.fd(), F_GETFL) & O_NONBLOCK, 0) << "reads of the open file may block";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dravel
