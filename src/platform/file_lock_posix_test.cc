#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/test_support.h"
#include "platform/file_lock.h"

namespace dravel {
namespace {

// What another process (a second service) finds when it tries the lock on
// `path`: the holder it was told, 0 once it took the lock itself, -2 on an
// error.
std::int64_t tryInChild(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return -3;
  const pid_t child = ::fork();
  if (child == 0) {
    std::unique_ptr<FileLock> lock;
    std::int64_t holder = 0;
    const Error err = lockFile(path, &lock, &holder);
    std::int64_t said = !err.ok() ? -2 : lock != nullptr ? 0 : holder;
    const bool wrote = ::write(fds[1], &said, sizeof said) == sizeof said;
    ::_exit(wrote ? 0 : 1);
  }
  ::close(fds[1]);
  std::int64_t said = -3;
  if (::read(fds[0], &said, sizeof said) != sizeof said) said = -3;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

TEST(FileLockTest, HeldLockIsRefusedToAnotherProcessNamingTheHolderUntilReleased) {
  testutil::ScratchDir dir("dravel-lock");
  const std::string path = dir / "dravel.db.lock";
  std::unique_ptr<FileLock> lock;
  std::int64_t holder = 7;
  ASSERT_TRUE(lockFile(path, &lock, &holder).ok());
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(holder, 0);
  // Read (and closed again) here, as a scan of the working directory
  // would: the lock stays held.
  EXPECT_EQ(testutil::readFile(path), std::to_string(::getpid()) + "\n");

  EXPECT_EQ(tryInChild(path), ::getpid());
  lock.reset();
  EXPECT_EQ(tryInChild(path), 0) << "released with its holder";
  // The file stays; the next holder takes it as it is.
  ASSERT_TRUE(lockFile(path, &lock, &holder).ok());
  EXPECT_NE(lock, nullptr);
}

TEST(FileLockTest, FileThatCannotBeMadeIsAnErrorNamingIt) {
  testutil::ScratchDir dir("dravel-lock");
  const std::string path = dir / "missing/dravel.db.lock";
  std::unique_ptr<FileLock> lock;
  std::int64_t holder = 0;
  const Error err = lockFile(path, &lock, &holder);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "open " + path + ": No such file or directory");
  EXPECT_EQ(lock, nullptr);
}

}  // namespace
}  // namespace dravel
