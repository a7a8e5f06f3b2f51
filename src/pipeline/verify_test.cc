// The check of a verified copy over real files: the source's fingerprint
// known or owed (small and large sources), the copy intact or altered.
#include "pipeline/verify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "base/test_support.h"
#include "metrics/service_metrics.h"
#include "process/md5.h"

namespace dravel {
namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends; the bytes are on
// file before the caller opens or reads the path.
void writeBytes(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct Counts {
  std::uint64_t ok, mismatch, error;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// The counters are shared by the whole process, so a test compares two snapshots instead of
// expecting absolute values.
Counts counts() {
  const ServiceMetrics& m = serviceMetrics();
  return {m.verifiedOk.value(), m.verifyMismatches.value(), m.verifyErrors.value()};
}

TEST(CopyCheckTest, ComparesTheCopyWithTheSourcesFingerprint) {
  testutil::ScratchDir dir;
  struct Case {
    const char* name;
    std::size_t size;
    bool known;  // the source's fingerprint was taken already
    enum { kIntact, kAltered, kMissing } copy;
  };
  const Case cases[] = {
      {"known, intact", 1000, true, Case::kIntact},
      {"known, altered", 1000, true, Case::kAltered},
      {"owed, small, intact", 1000, false, Case::kIntact},
      {"owed, small, altered", 1000, false, Case::kAltered},
      {"owed, large, intact", 9u << 20, false, Case::kIntact},
      {"owed, large, altered", 9u << 20, false, Case::kAltered},
      {"copy gone", 1000, true, Case::kMissing},
  };
  for (const Case& c : cases) {
    std::string content(c.size, '\0');
    // `i * 7` alone repeats every 256 bytes; the `i / 251` term shifts it, so blocks differ: byte
    // 0 is 0, while byte 256 is 1793, which is 1 modulo 256.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    writeBytes(src, content);
    if (c.copy != Case::kMissing) {
      // The altered copy keeps the source's length and differs in its last byte alone, so a size
      // comparison could not tell them apart.
      writeBytes(dst, c.copy == Case::kAltered ? content.substr(0, c.size - 1) + "!" : content);
    } else {
      // All cases share one directory, so the copy of the case before would still be there.
      std::remove(dst.c_str());
    }
    Source source;
    auto file = std::make_shared<SourceFile>();
    ASSERT_TRUE(SourceFile::open(src, file.get()).ok());
    source.file = file;
    // When false, `source.hash` stays empty and the check has to obtain the source's MD5 from the
    // opened file.
    source.hashed = c.known;
    if (c.known) {
      ASSERT_TRUE(hash_source_md5(*file, src, &source.hash).ok());
    }
    std::string want;
    ASSERT_TRUE(hash_source_md5(*file, src, &want).ok());

    const Counts before = counts();
    const Error err = copyCheckFor(source, src)(*file, dst);
    // Just the expected counter is raised below, so the comparison at the end also shows that the
    // other two did not move.
    Counts after = before;
    switch (c.copy) {
      case Case::kIntact:
        EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
        ++after.ok;
        break;
      case Case::kAltered:
        EXPECT_NE(
            err.text().find("verify " + dst + ": the copy read back differs from the source (md5 "),
            std::string::npos)
            << c.name << ": " << err.text();
        EXPECT_NE(err.text().find(", source " + want + "); the copy is removed"), std::string::npos)
            << c.name << ": " << err.text();
        ++after.mismatch;
        break;
      case Case::kMissing:
        EXPECT_NE(err.text().find("verify " + dst + ": cannot read the copy back: "),
                  std::string::npos)
            << c.name << ": " << err.text();
        ++after.error;
        break;
    }
    EXPECT_TRUE(counts() == after) << c.name;
  }
}

TEST(CopyCheckTest, AnUploadIsComparedWithTheFingerprintItHasOrTookOnTheWay) {
  testutil::ScratchDir dir;
  const std::string src = dir / "src";
  writeBytes(src, "abc");
  auto file = std::make_shared<SourceFile>();
  ASSERT_TRUE(SourceFile::open(src, file.get()).ok());
  Source source;
  source.file = file;
  // Not a real MD5 of the file, so getting it back shows that the content was not hashed instead.
  source.hash = "recorded";
  source.hashed = true;
  std::string md5;
  ASSERT_TRUE(uploadExpectation(source, "sent", src, &md5).ok());
  EXPECT_EQ(md5, "recorded");
  // `hash` still holds "recorded": the flag, not an empty string, decides whether the fingerprint
  // counts.
  source.hashed = false;
  ASSERT_TRUE(uploadExpectation(source, "sent", src, &md5).ok());
  EXPECT_EQ(md5, "sent");
  // With no fingerprint and nothing taken while sending, the file itself is hashed; the expected
  // value is the MD5 of "abc".
  ASSERT_TRUE(uploadExpectation(source, "", src, &md5).ok());
  EXPECT_EQ(md5, "900150983cd24fb0d6963f7d28e17f72") << "read from the file";
}

}  // namespace
}  // namespace dravel
