/*
 * Checks the permission-bit judgement on one temporary file whose mode changes from case to case,
 * and the lookup of an unknown name. The identities are built by hand, so the cases need no
 * matching accounts on the machine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/user_access.h"

namespace dravel {
namespace {

TEST(UserAccessTest, AnotherUserIsJudgedByTheClassOfBitsThatAppliesToIt) {
  char name[] = "/tmp/dravel-access-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Owned by someone other than the superuser, who passes every check.
  if (::geteuid() == 0) {
    // A group of -1 leaves the file's group as it is.
    ASSERT_EQ(::chown(name, 4545454, static_cast<gid_t>(-1)), 0);
  }
  struct stat st {};
  // Read after the chown, so that owner below carries the file's final uid.
  ASSERT_EQ(::stat(name, &st), 0);
  // Numbers nobody on a test machine has, save the file's own owner and group.
  const UserIdentity owner{"owner", st.st_uid, 4242424, {4242424}};
  // The file's group is only in the list, not the primary gid, so a match proves the list is
  // searched.
  const UserIdentity member{"member", 4343434, 4343434, {4343434, st.st_gid}};
  const UserIdentity other{"other", 4444444, 4444444, {4444444}};
  const UserIdentity root{"root", 0, 0, {0}};
  struct Case {
    unsigned mode;
    const UserIdentity& who;
    unsigned want;
    bool allowed;
  };
  // In the 0460 case the owner's 4 lacks write (2), and the group's 6 must not make up for it.
  const Case cases[] = {
      {0640, member, kMayRead, true},
      {0640, member, kMayWrite, false},
      {0640, other, kMayRead, false},
      {0604, other, kMayRead, true},
      {0600, owner, kMayRead | kMayWrite, true},
      {0000, root, kMayRead | kMayWrite, true},
      {0460, owner, kMayWrite, false},
      {0750, member, kMayRead | kMayEnter, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(name, c.mode), 0);
    const Error e = mayAccess(name, c.who, c.want);
    EXPECT_EQ(e.ok(), c.allowed) << c.who.name << " " << std::oct << c.mode << " want " << c.want;
    if (!e.ok()) {
      EXPECT_EQ(e.text(), std::string(name) + ": Permission denied");
    }
  }
  // With the file gone, stat fails before any bits are compared.
  std::remove(name);
  EXPECT_EQ(mayAccess(name, other, kMayRead).text(),
            std::string(name) + ": No such file or directory");
}

TEST(UserAccessTest, AnUnknownUserIsNotFound) {
  UserIdentity who;
  const Error e = lookUpUser("no-such-user-dravel-test", &who);
  EXPECT_TRUE(e.isNotFound()) << e.text();
  EXPECT_EQ(e.text(), "user no-such-user-dravel-test: no such user");
}

}  // namespace
}  // namespace dravel
