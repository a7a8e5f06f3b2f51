#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/win32.h"

namespace dravel {
namespace {

// Closes a handle on every path out of a scope.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::int64_t nanos(const LARGE_INTEGER& t) {
  return win32::unixNanos(static_cast<std::uint32_t>(t.LowPart),
                          static_cast<std::uint32_t>(t.HighPart));
}

bool isLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Windows keeps no permission bits: the read-only attribute is the one
// that a copy carries, shown as the bits a POSIX reader would expect.
std::uint32_t modeOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 0777;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

// Status through an open handle: the volume's serial number and the file
// index identify the file as device and inode do on Linux.
Error infoOfHandle(HANDLE h, const std::string& path, bool asLink, FileInfo* out) {
  BY_HANDLE_FILE_INFORMATION bh;
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandle(h, &bh) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return win32::fromLastError("stat " + path);
  }
  FileInfo info;
  if (asLink && (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        isLinkTag(tag.ReparseTag)) {
      info.type = FileType::kSymlink;
    }
  }
  if (info.type != FileType::kSymlink) {
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      info.type = FileType::kDirectory;
    } else if (::GetFileType(h) == FILE_TYPE_DISK) {
      info.type = FileType::kRegular;
    }
  }
  info.isRegular = info.type == FileType::kRegular;
  info.isDirectory = info.type == FileType::kDirectory;
  const std::int64_t size = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  info.size = info.isDirectory ? 0 : size;
  info.mode = modeOf(bh.dwFileAttributes);
  info.identity.dev = bh.dwVolumeSerialNumber;
  info.identity.ino = (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info.identity.size = info.size;
  info.identity.mtimeNs = nanos(basic.LastWriteTime);
  info.identity.ctimeNs = nanos(basic.ChangeTime);
  info.modTime = WallTime(std::chrono::nanoseconds(info.identity.mtimeNs));
  *out = info;
  return Error();
}

Error statusOf(const std::string& path, bool asLink, FileInfo* out) {
  // Backup semantics open directories too; no access right is needed for
  // the attributes.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (asLink) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h{::CreateFileW(win32::widePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, flags, nullptr)};
  if (!h.ok()) return win32::fromLastError((asLink ? "lstat " : "stat ") + path);
  return infoOfHandle(h.h, path, asLink, out);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// "C:", "C:\", "\\server\share" and "\": nothing above them to create.
bool isRoot(const std::string& p) {
  if (p.empty()) return true;
  if (p.size() <= 3 && p.size() >= 2 && p[1] == ':') return p.size() == 2 || isSeparator(p[2]);
  if (p.size() == 1 && isSeparator(p[0])) return true;
  if (p.size() > 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    // \\server\share: two more separators at most, the last one trailing.
    std::size_t seps = 0;
    for (std::size_t i = 2; i < p.size(); ++i) {
      if (isSeparator(p[i]) && i + 1 < p.size()) ++seps;
    }
    return seps <= 1;
  }
  return false;
}

}  // namespace

Error fileStatus(const std::string& path, FileInfo* out) { return statusOf(path, false, out); }

Error linkStatus(const std::string& path, FileInfo* out) { return statusOf(path, true, out); }

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::_close(fd_);
}

Error SourceFile::open(const std::string& path, SourceFile* out) {
  const std::wstring wpath = win32::widePath(path);
  // A directory cannot be opened for reading without backup semantics;
  // saying so takes its attributes first.
  const DWORD attributes = ::GetFileAttributesW(wpath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Error::fromErrno("read " + path, EISDIR);
  }
  // Others may go on writing, renaming and deleting the file while it is
  // read, as on Linux; a link is opened as itself and refused.
  HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::fromLastError("open " + path);
  FileInfo info;
  Error err = infoOfHandle(h, path, /*asLink=*/true, &info);
  if (err.ok() && info.type == FileType::kSymlink) {
    err = Error::msg("open " + path + ": is a symbolic link");
  } else if (err.ok() && info.isDirectory) {
    err = Error::fromErrno("read " + path, EISDIR);
  } else if (err.ok() && !info.isRegular) {
    err = Error::msg("read " + path + ": not a regular file");
  }
  if (!err.ok()) {
    ::CloseHandle(h);
    return err;
  }
  // The C library's descriptor owns the handle from here on.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Error::fromErrno("open " + path, EMFILE);
  }
  if (out->fd_ >= 0) ::_close(out->fd_);
  out->fd_ = fd;
  out->identity_ = info.identity;
  out->mode_ = info.mode;
  return Error();
}

Error SourceFile::currentIdentity(FileIdentity* out) const {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  FileInfo info;
  if (h == INVALID_HANDLE_VALUE) return Error::fromErrno("stat", EBADF);
  if (Error err = infoOfHandle(h, "", false, &info); !err.ok()) return err;
  *out = info.identity;
  return Error();
}

Error SourceFile::readAt(void* buffer, std::size_t n, std::int64_t offset, std::size_t* got) const {
  *got = 0;
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  if (h == INVALID_HANDLE_VALUE) return Error::fromErrno("read", EBADF);
  // One call reads at most what a DWORD counts; the caller asks again.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD read = 0;
  if (!::ReadFile(h, buffer, want, &read, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return Error();
    return win32::fromLastError("read");
  }
  *got = read;
  return Error();
}

// Windows reads ahead on its own; a handle would have to be opened with
// FILE_FLAG_SEQUENTIAL_SCAN to ask for more.
void SourceFile::adviseSequential() const {}

// Windows descriptors never refuse to wait.
int SourceFile::fd() const { return fd_; }

Error mkdirAll(const std::string& dir, unsigned mode) {
  FileInfo info;
  if (fileStatus(dir, &info).ok()) {
    if (info.isDirectory) return Error();
    return Error::fromErrno("mkdir " + dir, ENOTDIR);
  }
  std::size_t end = dir.size();
  while (end > 0 && isSeparator(dir[end - 1])) --end;
  std::size_t sep = end;
  while (sep > 0 && !isSeparator(dir[sep - 1])) --sep;
  if (sep > 0) {
    std::size_t parentEnd = sep;
    while (parentEnd > 1 && isSeparator(dir[parentEnd - 1])) --parentEnd;
    const std::string parent = dir.substr(0, parentEnd);
    if (!isRoot(parent) && !isRoot(dir.substr(0, sep))) {
      if (Error err = mkdirAll(parent, mode); !err.ok()) return err;
    }
  }
  if (!::CreateDirectoryW(win32::widePath(dir).c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // Someone else may have made it between our test and the creation.
    if (fileStatus(dir, &info).ok() && info.isDirectory) return Error();
    return win32::fromCode("mkdir " + dir, code);
  }
  return Error();
}

Error removeFile(const std::string& path) {
  const std::wstring wpath = win32::widePath(path);
  if (::DeleteFileW(wpath.c_str())) return Error();
  const DWORD code = ::GetLastError();
  // As on Linux, a file's own read-only mark does not keep it from being
  // removed: that is the directory's business.
  const DWORD attributes = ::GetFileAttributesW(wpath.c_str());
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      ::SetFileAttributesW(wpath.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    if (::DeleteFileW(wpath.c_str())) return Error();
    const DWORD again = ::GetLastError();
    ::SetFileAttributesW(wpath.c_str(), attributes);
    return win32::fromCode("remove " + path, again);
  }
  return win32::fromCode("remove " + path, code);
}

// The listing itself gives every file's size and identity: the options,
// which spare or share status calls, have nothing to change here.
struct DirectoryReader::State {
  std::string dir;
  Handle h;
  BY_HANDLE_FILE_INFORMATION self{};
  // One listing call returns ids, sizes and times of many entries: the
  // identity of a regular file costs no call of its own.
  std::vector<unsigned char> buf;
  bool first = true;
  bool done = true;
};

DirectoryReader::DirectoryReader() : state_(std::make_unique<State>()) {}
DirectoryReader::~DirectoryReader() = default;

Error DirectoryReader::open(const std::string& dir) {
  state_ = std::make_unique<State>();
  State& s = *state_;
  const std::wstring wdir = win32::widePath(dir);
  const DWORD attributes = ::GetFileAttributesW(wdir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win32::fromLastError("open " + dir);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Error::fromErrno("open " + dir, ENOTDIR);
  s.h.h = ::CreateFileW(wdir.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!s.h.ok()) return win32::fromLastError("open " + dir);
  if (!::GetFileInformationByHandle(s.h.h, &s.self)) return win32::fromLastError("open " + dir);
  s.dir = dir;
  s.buf.resize(64 * 1024);
  s.done = false;
  return Error();
}

Error DirectoryReader::next(ListingOptions /*options*/, std::vector<DirEntry>* out) {
  out->clear();
  State& s = *state_;
  while (out->empty() && !s.done) {
    const bool first = s.first;
    s.first = false;
    if (!::GetFileInformationByHandleEx(
            s.h.h, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, s.buf.data(),
            static_cast<DWORD>(s.buf.size()))) {
      s.done = true;
      if (::GetLastError() == ERROR_NO_MORE_FILES) break;
      return win32::fromLastError("readdirent " + s.dir);
    }
    for (std::size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(s.buf.data() + at);
      const std::wstring_view wname(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (wname != L"." && wname != L"..") {
        DirEntry& entry = out->emplace_back();
        entry.name = win32::utf8(wname);
        // A reparse point's tag stands in the extended-attribute size.
        if ((e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag(e->EaSize)) {
          entry.type = FileType::kSymlink;
        } else if (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          entry.type = FileType::kDirectory;
        } else if (e->FileAttributes & FILE_ATTRIBUTE_DEVICE) {
          entry.type = FileType::kOther;
        } else {
          entry.type = FileType::kRegular;
          entry.size = e->EndOfFile.QuadPart;
          entry.identity.dev = s.self.dwVolumeSerialNumber;
          entry.identity.ino = static_cast<std::uint64_t>(e->FileId.QuadPart);
          entry.identity.size = entry.size;
          entry.identity.mtimeNs = nanos(e->LastWriteTime);
          entry.identity.ctimeNs = nanos(e->ChangeTime);
        }
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
  return Error();
}

Error currentDirectory(std::string* out) {
  out->clear();
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return win32::fromLastError("getwd");
  std::wstring wd(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, wd.data());
  if (got == 0 || got >= n) return win32::fromLastError("getwd");
  wd.resize(got);
  *out = win32::utf8(wd);
  return Error();
}

}  // namespace dravel
