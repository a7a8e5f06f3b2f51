/*
 * Checks Md5Digest against known digests, with each text fed in one call and again in pieces, and
 * checks that a finished digest refuses more input.
 */
#include "platform/md5_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace dravel {
namespace {

// The test suite of RFC 1321, fed whole and in uneven pieces.
TEST(Md5DigestTest, KnownDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, want] : cases) {
    Md5Digest whole;
    ASSERT_TRUE(whole.update(text.data(), text.size()));
    EXPECT_EQ(whole.finishHex(), want) << text;

    Md5Digest pieces;
    // The empty text never enters this loop, so finishHex() is also tried without any update().
    // The 26 letters go in as 7, 7, 7 and 5 bytes.
    for (std::size_t at = 0; at < text.size(); at += 7) {
      ASSERT_TRUE(pieces.update(text.data() + at, std::min<std::size_t>(7, text.size() - at)));
    }
    EXPECT_EQ(pieces.finishHex(), want) << text;
  }
}

TEST(Md5DigestTest, AFinishedDigestTakesNoMore) {
  Md5Digest d;
  // Finishing without input is valid; only the calls after it fail.
  EXPECT_EQ(d.finishHex().size(), 32u);
  EXPECT_FALSE(d.update("x", 1));
  EXPECT_EQ(d.finishHex(), "");
}

}  // namespace
}  // namespace dravel
