#include "config/remote_source.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

TEST(RemoteSource, ParsesUrls) {
  struct Case {
    const char* url;
    const char* login;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"sftp://bob@example.org:2222/drop/in", "bob", "example.org", "2222", "/drop/in"},
      {"sftp://bob@example.org/drop/", "bob", "example.org", "22", "/drop"},
      {"sftp://bob@[::1]:2200/", "bob", "[::1]", "2200", "/"},
      {"sftp://a@b@host:1/x", "a@b", "host", "1", "/x"},
  };
  for (const Case& c : cases) {
    RemoteSource s;
    ASSERT_TRUE(parseRemoteSource(c.url, &s).ok()) << c.url;
    EXPECT_EQ(s.login, c.login) << c.url;
    EXPECT_EQ(s.host, c.host) << c.url;
    EXPECT_EQ(s.port, c.port) << c.url;
    EXPECT_EQ(s.path, c.path) << c.url;
  }
}

TEST(RemoteSource, RefusesBadUrlsWithoutRepeatingAPassword) {
  const char* bad[] = {"sftp://host/x",        "sftp://bob@host", "sftp://bob@:22/x",
                       "sftp://bob@host:2x/x", "/local/dir",      "sftp://bob@[::1/x"};
  for (const char* url : bad) {
    RemoteSource s;
    EXPECT_FALSE(parseRemoteSource(url, &s).ok()) << url;
  }
  RemoteSource s;
  const Error e = parseRemoteSource("sftp://bob:hunter2@host/x", &s);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.text().find("hunter2"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("password"), std::string::npos) << e.text();
}

TEST(RemoteSource, NamesFilesWithoutPassword) {
  RemoteSource s;
  ASSERT_TRUE(parseRemoteSource("sftp://bob@h:2022/in/", &s).ok());
  EXPECT_EQ(s.urlOf("a.txt"), "sftp://bob@h:2022/in/a.txt");
  ASSERT_TRUE(parseRemoteSource("sftp://bob@h/", &s).ok());
  EXPECT_EQ(s.urlOf("a.txt"), "sftp://bob@h:22/a.txt");
}

TEST(RemoteSource, ParsesRemoteAfter) {
  RemoteAfter a;
  EXPECT_TRUE(parseRemoteAfter("", &a));
  EXPECT_EQ(a.kind, RemoteAfter::Kind::kKeep);
  EXPECT_TRUE(parseRemoteAfter("keep", &a));
  EXPECT_EQ(a.kind, RemoteAfter::Kind::kKeep);
  EXPECT_TRUE(parseRemoteAfter("delete", &a));
  EXPECT_EQ(a.kind, RemoteAfter::Kind::kDelete);
  EXPECT_TRUE(parseRemoteAfter("move:/done/", &a));
  EXPECT_EQ(a.kind, RemoteAfter::Kind::kMove);
  EXPECT_EQ(a.moveTo, "/done");
  for (const char* bad : {"remove", "move:", "move:relative", "Delete"}) {
    EXPECT_FALSE(parseRemoteAfter(bad, &a)) << bad;
  }
}

}  // namespace
}  // namespace dravel
