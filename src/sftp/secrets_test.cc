/*
 * Checks the masking of secrets in text and the choice between an inline secret and a secret file.
 * Both tests run a table of cases through one function. The second first writes small files to a
 * scratch directory.
 */
#include "sftp/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support.h"

namespace dravel {
namespace {

TEST(SecretsTest, EverySecretIsMaskedWhereverItAppears) {
  // "aaaa" with the secret "aa" holds two matches side by side, hence six asterisks. The last row
  // has a secret that is part of the mask itself: the three asterisks in the text become nine, and
  // the inserted ones are not searched again.
  const struct {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  } cases[] = {
      {"login as bob with hunter2 failed", {"hunter2", ""}, "login as bob with *** failed"},
      {"hunter2hunter2", {"hunter2"}, "******"},
      {"pw=aaaa", {"aa"}, "pw=******"},
      {"key pass and pw", {"pw", "pass"}, "key *** and ***"},
      {"nothing here", {"", ""}, "nothing here"},
      {"a secret of ***", {"*"}, "a secret of *********"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutSecrets(c.text, c.secrets), c.expected) << c.text;
}

TEST(SecretsTest, ASecretComesInlineOrFromItsFileNeverBoth) {
  testutil::ScratchDir dir;
  testutil::writeFile(dir / "crlf", "s3cret\r\n");
  testutil::writeFile(dir / "two-lines", "s3cret\n\n");
  testutil::writeFile(dir / "empty", "");
  // "big" and "limit" lie one byte apart, on either side of the 65536-byte limit.
  testutil::writeFile(dir / "big", std::string(64 * 1024 + 1, 'x'));
  testutil::writeFile(dir / "limit", std::string(64 * 1024, 'x'));
  const struct {
    std::string inline_;
    std::string file;
    bool ok;
    std::string secret;  // when ok; else a part of the error
  } cases[] = {
      {"inline", "", true, "inline"},
      {"", "", true, ""},
      {"", dir / "crlf", true, "s3cret"},
      {"", dir / "two-lines", true, "s3cret\n"},
      {"", dir / "empty", true, ""},
      {"", dir / "limit", true, std::string(64 * 1024, 'x')},
      {"", dir / "big", false, "password_file " + (dir / "big") + ": larger than 65536 bytes"},
      {"", dir / "missing", false, "password_file " + (dir / "missing")},
      {"inline", dir / "crlf", false, "both password and password_file are set; use one"},
  };
  for (const auto& c : cases) {
    // A value no case expects, so a failing call that wrote to `out` would show.
    std::string out = "untouched";
    Error e = secretOf("password", c.inline_, "password_file", c.file, &out);
    EXPECT_EQ(e.ok(), c.ok) << c.file << ": " << e.text();
    if (c.ok) {
      EXPECT_EQ(out, c.secret) << c.file;
    } else {
      // A part is enough: the system's own words follow the path of a missing file.
      EXPECT_NE(e.text().find(c.secret), std::string::npos) << e.text();
      EXPECT_EQ(out, "untouched") << c.file;
    }
  }
}

}  // namespace
}  // namespace dravel
