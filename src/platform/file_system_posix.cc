#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "platform/process_stats.h"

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
  // cannot hold the caller. The flag means nothing for a regular file, so it
  // stays rather than cost a call for every file; see readAt().
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return Error::msg("open " + path + ": is a symbolic link");
    return Error::fromErrno("open " + path, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return Error::fromErrno("read " + path, EISDIR);
    return Error::msg("read " + path + ": not a regular file");
  }
  if (out->fd_ >= 0) ::close(out->fd_);
  out->fd_ = fd;
  out->nonBlocking_.store(true, std::memory_order_relaxed);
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

Error SourceFile::readAt(void* buffer, std::size_t n, std::int64_t offset, std::size_t* got) const {
  *got = 0;
  for (;;) {
    const ssize_t r = ::pread(fd_, buffer, n, static_cast<off_t>(offset));
    if (r >= 0) {
      *got = static_cast<std::size_t>(r);
      return Error();
    }
    const int err = errno;
    // A file system that honours the open's non-blocking flag for regular
    // files: the read waits from now on, as it would have anyway.
    if (err == EAGAIN && nonBlocking_.load(std::memory_order_relaxed)) {
      fd();
      if (!nonBlocking_.load(std::memory_order_relaxed)) continue;
    }
    if (err != EINTR) return Error::fromErrno("read", err);
  }
}

int SourceFile::fd() const {
  // The status flags we opened with are all cleared by this one call; should
  // it fail, a read that would wait reports so rather than waiting.
  if (nonBlocking_.load(std::memory_order_relaxed) && ::fcntl(fd_, F_SETFL, 0) == 0)
    nonBlocking_.store(false, std::memory_order_relaxed);
  return fd_;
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

namespace {

// The status call an entry read from the directory still needs, beside
// the entry itself, so that a batch is read straight into the reader's
// caller's vector.
struct PendingStatus {
  bool needed = false;
  int err = 0;  // errno of the call
};

void takeStatus(int dirFd, DirEntry* e, PendingStatus* p) {
  struct stat st;
  if (::fstatat(dirFd, e->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    p->err = errno;
    return;
  }
  e->type = typeOf(st.st_mode);
  if (e->type == FileType::kRegular) {
    e->size = st.st_size;
    e->identity = identityOf(st);
  }
}

// Entries are read and looked at this many at a time, so a listing of
// millions holds one batch, never the whole directory.
constexpr std::size_t kListBatch = 4096;
// From this many status calls on, a batch's are shared with helper threads:
// they are nearly all of a large listing's cost, and the first pass over a
// backlog waits for the whole listing before anything is queued.
constexpr std::size_t kSharedStatusMin = 1024;

// Threads that may help with one batch's status calls: none where the
// process has few cores, as the workers and the ledger need them.
unsigned statusHelpers() {
  static const unsigned helpers = std::min(3u, usableCores() / 4);
  return helpers;
}

void takeStatuses(int dirFd, std::vector<DirEntry>& batch, std::vector<PendingStatus>& pending,
                  std::size_t calls, bool share) {
  const unsigned helpers = share && calls >= kSharedStatusMin ? statusHelpers() : 0;
  const std::size_t parts = helpers + 1;
  const std::size_t per = (batch.size() + parts - 1) / parts;
  const auto part = [&](std::size_t k) {
    const std::size_t end = std::min(batch.size(), (k + 1) * per);
    for (std::size_t i = k * per; i < end; ++i) {
      if (pending[i].needed) takeStatus(dirFd, &batch[i], &pending[i]);
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < parts; ++k) {
    try {
      threads.emplace_back(part, k);
    } catch (const std::system_error&) {
      part(k);  // no thread to be had: this one does that part too
    }
  }
  part(0);
  for (std::thread& t : threads) t.join();
}

}  // namespace

struct DirectoryReader::State {
  std::string dir;
  int fd = -1;
  DirCloser closer{nullptr};  // owns fd once set
  bool done = true;
  std::vector<PendingStatus> pending;  // beside each entry of the batch
};

DirectoryReader::DirectoryReader() : state_(std::make_unique<State>()) {}
DirectoryReader::~DirectoryReader() = default;

Error DirectoryReader::open(const std::string& dir) {
  state_ = std::make_unique<State>();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open " + dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno("open " + dir, err);
  }
  state_->dir = dir;
  state_->fd = fd;
  state_->closer.dir = d;
  state_->done = false;
  return Error();
}

Error DirectoryReader::next(ListingOptions options, std::vector<DirEntry>* out) {
  State& s = *state_;
  std::vector<DirEntry>& batch = *out;
  std::vector<PendingStatus>& pending = s.pending;
  batch.clear();
  // A batch whose every file went since it was listed gives nothing: the
  // next one is read.
  while (batch.empty() && !s.done) {
    pending.clear();
    std::size_t calls = 0;
    while (batch.size() < kListBatch) {
      errno = 0;
      const struct dirent* de = ::readdir(s.closer.dir);
      if (de == nullptr) {
        s.done = true;
        if (errno != 0) {
          batch.clear();
          return Error::fromErrno("readdirent " + s.dir, errno);
        }
        break;
      }
      const char* name = de->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      DirEntry& e = batch.emplace_back();
      PendingStatus& p = pending.emplace_back();
      switch (de->d_type) {
        case DT_DIR:
          e.type = FileType::kDirectory;
          break;
        case DT_LNK:
          e.type = FileType::kSymlink;
          break;
        case DT_REG:
          if (!options.lookAtFiles) {
            e.type = FileType::kRegular;
            e.looked = false;
            break;
          }
          [[fallthrough]];
        case DT_UNKNOWN:
          // Regular files need their size; unknown types need the status anyway.
          p.needed = true;
          ++calls;
          break;
        default:
          e.type = FileType::kOther;
          break;
      }
      e.name = name;
    }
    if (calls > 0) takeStatuses(s.fd, batch, pending, calls, options.shareStatus);
    // Entries removed since they were listed are left out, in place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (pending[i].err == ENOENT) continue;
      if (pending[i].err != 0) {
        s.done = true;
        Error err = Error::fromErrno("lstat " + s.dir + "/" + batch[i].name, pending[i].err);
        batch.resize(kept);
        return err;
      }
      if (kept != i) batch[kept] = std::move(batch[i]);
      ++kept;
    }
    batch.resize(kept);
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
