/*
 * Checks the MD5 fingerprint functions on real files: against digests written in a table, against
 * the md5sum program, from several threads at once, and on paths that cannot be hashed. The
 * fixture gives each test a scratch directory, and its write helper returns the path to hash or to
 * open. Output strings often start as "stale", so text left over from before the call would fail
 * the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "process/md5.h"

namespace dravel {
namespace {

class Md5Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = scratch_ / name;
    testutil::writeFile(path, content);
    return path;
  }

  testutil::ScratchDir scratch_{"dravel-md5"};
  // Taken from scratch_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string dir_ = scratch_.path();
};

TEST_F(Md5Test, KnownDigests) {
  struct Case {
    std::string content;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      // One million "a": larger than one read buffer.
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
      // Exactly one read buffer, and one byte more: the end is found either
      // way, whether by a short read or by the empty one after a full read.
      {std::string(1048576, 'a'), "7202826a7791073fe2787f0c94603278"},
      {std::string(1048577, 'a'), "6f0555ac53cecbf068d354c08863805a"},
  };
  for (const Case& c : cases) {
    std::string hex = "stale";
    ASSERT_TRUE(hash_file_md5(write("f", c.content), &hex).ok());
    EXPECT_EQ(hex, c.digest) << c.content.size() << " bytes";
  }
}

TEST_F(Md5Test, AnOpenFileHashesTheSameEachTimeAndAfterItsNameIsReplaced) {
  const std::string path = write("f", "abc");
  SourceFile file;
  ASSERT_TRUE(SourceFile::open(path, &file).ok());
  write("other", "something else");
  // The rename gives the name to another file while the descriptor keeps the old one, so "abc"
  // must still be hashed. The second round would find no bytes if the first had moved a shared
  // read position.
  ASSERT_EQ(std::rename((dir_ + "/other").c_str(), path.c_str()), 0);
  for (int round = 0; round < 2; ++round) {
    std::string hex;
    ASSERT_TRUE(hash_source_md5(file, path, &hex).ok());
    EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72") << "round " << round;
  }
}

TEST_F(Md5Test, MultiMegabyteFileMatchesMd5sum) {
  // A fixed seed gives the same bytes on each run; the size is five read buffers of 1 MiB and a
  // tail of 3 bytes.
  std::mt19937 rng(7);
  std::string content(5 * 1024 * 1024 + 3, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  const std::string path = write("big", content);

  std::string want;
  FILE* p = popen(("md5sum " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  ASSERT_EQ(pclose(p), 0);
  // The digest comes first in the output, so a path cut short by the line buffer does no harm.
  want.assign(line, 32);

  std::string hex;
  FileIdentity id;
  ASSERT_TRUE(hash_file_md5(path, &hex, &id).ok());
  EXPECT_EQ(hex, want);

  struct stat st;
  // Hashing only reads, so a later stat still shows the same modification and change times.
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(id.dev, st.st_dev);
  EXPECT_EQ(id.ino, st.st_ino);
  EXPECT_EQ(id.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(id.mtimeNs, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(id.ctimeNs, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
}

TEST_F(Md5Test, ThreadsHashAtOnce) {
  const std::string a = write("a", std::string(3 * 1024 * 1024, 'a'));
  const std::string b = write("b", "abc");
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  // Even threads hash 3 MiB and odd ones 3 bytes, so a buffer shared between them would mix
  // contents. `got` has its full size before the first thread starts, and each thread writes only
  // its own element.
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 3; ++k) {
        if (!hash_file_md5(i % 2 == 0 ? a : b, &got[i]).ok()) got[i] = "failed";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i],
              i % 2 == 0 ? "6a11a8872b36343799a15617bea78cef" : "900150983cd24fb0d6963f7d28e17f72");
  }
}

TEST_F(Md5Test, FailuresGiveEmptyTextAndAnError) {
  std::string hex = "stale";
  const std::string missing = dir_ + "/missing";
  const Error err = hash_file_md5(missing, &hex);
  EXPECT_TRUE(err.isNotFound());
  EXPECT_EQ(err.text(), "open " + missing + ": No such file or directory");
  EXPECT_EQ(hex, "");

  hex = "stale";
  const std::string pipe = dir_ + "/pipe";
  // Nothing opens this pipe for writing, so an open that waited for a writer would hang the test.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  EXPECT_EQ(hash_file_md5(pipe, &hex).text(), "read " + pipe + ": not a regular file");
  EXPECT_EQ(hex, "");

  hex = "stale";
  const Error dirErr = hash_file_md5(dir_, &hex);
  EXPECT_FALSE(dirErr.ok());
  EXPECT_EQ(dirErr.text(), "read " + dir_ + ": Is a directory");
  EXPECT_EQ(hex, "");
}

}  // namespace
}  // namespace dravel
