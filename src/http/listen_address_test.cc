/*
 * Checks parseListen with settings that must split into a given host and port, and with malformed
 * ones that must fail with a telling message.
 */
#include "http/listen_address.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(ParseListenTest, Forms) {
  const struct {
    const char* listen;
    const char* host;
    const char* port;
  } cases[] = {
      {"", "", "80"},
      {":8080", "", "8080"},
      {"127.0.0.1:9000", "127.0.0.1", "9000"},
      {"localhost:http", "localhost", "http"},
      {"[::1]:8080", "::1", "8080"},
      {"[::]:80", "::", "80"},
      {"127.0.0.1:", "127.0.0.1", "0"},
  };
  for (const auto& c : cases) {
    ListenAddress a;
    // Stops at the first refused setting, since the fields compared below are filled only on
    // success.
    ASSERT_TRUE(parseListen(c.listen, &a).ok()) << c.listen;
    EXPECT_EQ(a.Host, c.host) << c.listen;
    EXPECT_EQ(a.Port, c.port) << c.listen;
  }
}

TEST(ParseListenTest, MalformedAddressesNameTheProblem) {
  const struct {
    const char* listen;
    // A part of the message is enough; the first row spells out the whole text and so pins the
    // prefix as well.
    const char* want;
  } cases[] = {
      {"localhost", "listen tcp localhost: address localhost: missing port in address"},
      {"::1:80", "too many colons in address"},
      {"[::1", "missing ']' in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},
      {"[::1]:80:90", "too many colons in address"},
      {"a]:80", "unexpected"},
      {"127.0.0.1:70000", "invalid port 70000"},
      {":123456", "invalid port 123456"},
  };
  for (const auto& c : cases) {
    ListenAddress a;
    const Error e = parseListen(c.listen, &a);
    ASSERT_FALSE(e.ok()) << c.listen;
    // For "::1:80" the last colon leaves the host "::1", whose own colons cause the "too many
    // colons" message.
    EXPECT_NE(e.text().find(c.want), std::string::npos) << c.listen << ": " << e.text();
  }
}

}  // namespace
}  // namespace dravel
