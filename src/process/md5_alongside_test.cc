// The fingerprint taken on a thread of its own, against the one taken in
// line, on real files of sizes around the read's chunk.
#include "process/md5_alongside.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"
#include "process/md5.h"

namespace dravel {
namespace {

TEST(Md5AlongsideTest, GivesTheDigestOfTheWholeFile) {
  testutil::ScratchDir dir{"dravel-md5-alongside"};
  const std::vector<std::size_t> sizes = {0, 1, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, 5 << 20};
  for (std::size_t size : sizes) {
    const std::string path = dir / ("f" + std::to_string(size));
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 253);
    testutil::writeFile(path, content);
    auto file = std::make_shared<SourceFile>();
    ASSERT_TRUE(SourceFile::open(path, file.get()).ok());
    Md5Alongside md5(file, path);
    std::string got, want;
    ASSERT_TRUE(md5.take(&got).ok()) << size;
    ASSERT_TRUE(hash_file_md5(path, &want).ok());
    EXPECT_EQ(got, want) << size;
    EXPECT_EQ(got.size(), 32u);
  }
}

// One not taken is stopped and its thread waited for.
TEST(Md5AlongsideTest, OneNotTakenEndsWithItsOwner) {
  testutil::ScratchDir dir{"dravel-md5-alongside"};
  const std::string path = dir / "big";
  testutil::writeFile(path, std::string(8 << 20, 'x'));
  auto file = std::make_shared<SourceFile>();
  ASSERT_TRUE(SourceFile::open(path, file.get()).ok());
  { Md5Alongside md5(file, path); }
  EXPECT_EQ(file.use_count(), 1) << "the thread let go of the file";
}

}  // namespace
}  // namespace dravel
