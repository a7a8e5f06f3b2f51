#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "stat/replace_file.h"

namespace dravel {
namespace {

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a save really rewrites: the target of a link, so a link keeps
// working as it did when the file was rewritten in place.
std::string resolveTarget(const std::string& name) {
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
  std::unique_ptr<char, decltype(&free)> real(realpath(name.c_str(), nullptr), &free);
  return real ? std::string(real.get()) : name;
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Error writeTemp(const std::string& tmp, std::string_view data, const struct stat* old,
                std::optional<WallTime> contentTime) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Error::fromErrno("open " + tmp, errno);
  Error e;
  if (old != nullptr && fchmod(fd, old->st_mode & 07777) != 0)
    e = Error::fromErrno("chmod " + tmp, errno);
  if (e.ok()) e = writeAll(fd, data, tmp);
  if (e.ok() && contentTime) {
    const auto ns = contentTime->time_since_epoch().count();
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    if (::futimens(fd, times) != 0) e = Error::fromErrno("set the time of " + tmp, errno);
  }
  if (e.ok() && fsync(fd) != 0) e = Error::fromErrno("sync " + tmp, errno);
  if (::close(fd) != 0 && e.ok()) e = Error::fromErrno("close " + tmp, errno);
  return e;
}

}  // namespace

Error replaceFileContent(const std::string& name, std::string_view data,
                         std::optional<WallTime> contentTime) {
  const std::string target = resolveTarget(name);
  const std::string dir = directoryOf(target);
  // One fixed name per file: saves of one store never overlap, and a
  // temporary file left by a killed process is simply replaced next time.
  const std::string tmp = target + ".tmp";

  struct stat old {};
  const bool hadOld = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return Error::fromErrno("remove " + tmp, errno);

  Error e = writeTemp(tmp, data, hadOld ? &old : nullptr, contentTime);
  if (e.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) {
    e = Error::fromErrno("rename " + tmp + " " + target, errno);
  }
  if (!e.ok()) {
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself must reach the disk too, or a crash could bring back
  // the old name with the old content.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error::fromErrno("open " + dir, errno);
  // Some file systems cannot sync a directory (EINVAL); nothing more to do.
  if (fsync(dfd) != 0 && errno != EINVAL) e = Error::fromErrno("sync " + dir, errno);
  ::close(dfd);
  return e;
}

}  // namespace dravel
