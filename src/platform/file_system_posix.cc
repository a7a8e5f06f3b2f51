/*
 * Turns POSIX status, open, read and directory calls into the portable types of the header. Status
 * results go through infoOf or identityOf, so identities taken from a path, a descriptor or a
 * listing can be compared field by field. SourceFile::open records identity and mode from the
 * descriptor it keeps; readAt and currentIdentity then use that descriptor and never look the path
 * up again. Those two know no path, so their errors name only the operation and the caller adds
 * the rest.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace dravel {
namespace {

// Widened before the multiplication, so a 32-bit time_t cannot overflow: 2 s and 5 ns give
// 2000000005.
std::int64_t toNs(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// kSymlink can only come from a status taken without following links (lstat, or fstatat with
// AT_SYMLINK_NOFOLLOW).
FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

// Closes a descriptor or directory stream on every path out of a scope.
struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) closedir(dir);
  }
};

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      st.st_size, toNs(st.st_mtim), toNs(st.st_ctim)};
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.type = typeOf(st.st_mode);
  info.isRegular = info.type == FileType::kRegular;
  info.isDirectory = info.type == FileType::kDirectory;
  info.size = st.st_size;
  // Drops the file type bits: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.modTime = WallTime(std::chrono::nanoseconds(toNs(st.st_mtim)));
  info.identity = identityOf(st);
  return info;
}

}  // namespace

Error fileStatus(const std::string& path, FileInfo* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path, errno);
  *out = infoOf(st);
  return Error();
}

Error linkStatus(const std::string& path, FileInfo* out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("lstat " + path, errno);
  *out = infoOf(st);
  return Error();
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error SourceFile::open(const std::string& path, SourceFile* out) {
  // The path was checked when its directory was listed, but may have been
  // replaced since: a link is never followed, and a pipe put where a file was
  // cannot hold the caller (the flag means nothing for regular files and is
  // cleared once the type is known).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Error::msg("open " + path + ": is a symbolic link");
    return Error::fromErrno("open " + path, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error::fromErrno("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory opens read-only without complaint, so it is refused here, with the error a read
    // of it would give.
    if (S_ISDIR(st.st_mode)) return Error::fromErrno("read " + path, EISDIR);
    return Error::msg("read " + path + ": not a regular file");
  }
  // The status flags we opened with are all cleared by this one call.
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno("open " + path, err);
  }
  // `out` is touched only after all checks have passed: a failed open leaves the file it held
  // before in place, and a successful one closes that file first.
  if (out->fd_ >= 0) ::close(out->fd_);
  out->fd_ = fd;
  out->identity_ = identityOf(st);
  out->mode_ = st.st_mode & 07777;
  return Error();
}

Error SourceFile::currentIdentity(FileIdentity* out) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::fromErrno("stat", errno);
  *out = identityOf(st);
  return Error();
}

// A read may give fewer than `n` bytes and is not topped up; callers advance by `*got`.
Error SourceFile::readAt(void* buffer, std::size_t n, std::int64_t offset, std::size_t* got) const {
  *got = 0;
  for (;;) {
    const ssize_t r = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
    if (r >= 0) {
      *got = static_cast<std::size_t>(r);
      return Error();
    }
    if (errno != EINTR) return Error::fromErrno("read", errno);
  }
}

// Offset 0 with length 0 covers the whole file.
void SourceFile::adviseSequential() const { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

Error mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::fromErrno("mkdir " + dir, ENOTDIR);
  }
  // Create the parent first; trailing separators and the element itself are
  // skipped to find it.
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  std::size_t slash = end;
  while (slash > 0 && dir[slash - 1] != '/') --slash;
  // For "/a/b//", `end` is 4 and `slash` 3, and the parent becomes "/a". With `slash` at 0 or 1
  // the parent is the working directory or the root, which ends the recursion.
  if (slash > 1) {
    std::size_t parentEnd = slash;
    while (parentEnd > 1 && dir[parentEnd - 1] == '/') --parentEnd;
    if (Error err = mkdirAll(dir.substr(0, parentEnd), mode); !err.ok()) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Someone else may have made it between our test and the mkdir.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::fromErrno("mkdir " + dir, err);
  }
  return Error();
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::fromErrno("remove " + path, errno);
  return Error();
}

Error forEachDirEntry(const std::string& dir, const std::function<void(DirEntry&&)>& visit,
                      bool lookAtFiles) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + dir, errno);
  // On success the stream owns `fd`, and closedir closes both; only a failed fdopendir leaves `fd`
  // to be closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno("open " + dir, err);
  }
  DirCloser closer{d};
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // reset each round because `visit` or a status call may have left a value behind.
    errno = 0;
    const struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) return Error::fromErrno("readdirent " + dir, errno);
      break;
    }
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    DirEntry entry;
    switch (de->d_type) {
      case DT_DIR:
        entry.type = FileType::kDirectory;
        break;
      case DT_LNK:
        entry.type = FileType::kSymlink;
        break;
      case DT_REG:
        if (!lookAtFiles) {
          entry.type = FileType::kRegular;
          entry.looked = false;
          break;
        }
        [[fallthrough]];
      case DT_UNKNOWN: {
        // Regular files need their size; unknown types need the status anyway.
        struct stat st;
        // Looked up relative to the open directory, so the entry is still found if `dir` is
        // renamed meanwhile.
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed since it was listed
          return Error::fromErrno("lstat " + dir + "/" + name, errno);
        }
        entry.type = typeOf(st.st_mode);
        if (entry.type == FileType::kRegular) {
          entry.size = st.st_size;
          entry.identity = identityOf(st);
        }
        break;
      }
      default:
        entry.type = FileType::kOther;
        break;
    }
    // Copied because the next readdir may overwrite the stream's buffer that `name` points into.
    entry.name = name;
    visit(std::move(entry));
  }
  return Error();
}

Error currentDirectory(std::string* out) {
  out->clear();
  std::string wd(4096, '\0');
  while (::getcwd(wd.data(), wd.size()) == nullptr) {
    // ERANGE means the buffer was too short, so it doubles: 4096, 8192 and so on.
    if (errno != ERANGE) return Error::fromErrno("getwd", errno);
    wd.resize(wd.size() * 2);
  }
  // Cuts the unused zero bytes after the path, which would otherwise count as part of the string.
  wd.resize(std::strlen(wd.c_str()));
  *out = std::move(wd);
  return Error();
}

}  // namespace dravel
