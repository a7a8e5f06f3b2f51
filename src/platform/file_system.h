// The file-system operations the scanner and the worker need, with errors that
// name the operation, the path and the system's text ("open /x: No such file
// or directory"). Absence is reported with Error::isNotFound. All functions
// are safe to call from several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace dravel {

// What identifies one state of a file: the same inode with the same size and
// times. Two equal identities taken at different moments mean the content was,
// in all likelihood, not rewritten in between.
struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;  // nanoseconds since the Unix epoch
  std::int64_t ctimeNs = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// Status of a path, links followed.
struct FileInfo {
  FileType type = FileType::kOther;
  bool isRegular = false;
  bool isDirectory = false;
  std::int64_t size = 0;
  std::uint32_t mode = 0;  // permission bits incl. set-user-ID, set-group-ID, sticky
  std::uint32_t uid = 0;   // owner and group (0 on Windows)
  std::uint32_t gid = 0;
  WallTime modTime{};
  FileIdentity identity;
};

struct DirEntry {
  using Type = FileType;
  std::string name;
  Type type = Type::kOther;  // the entry itself; links are not followed
  std::int64_t size = 0;     // byte count for regular files, 0 for the rest
  FileIdentity identity;     // regular files: from the listing's own status call
  // Regular files: false when the listing was asked not to look at them, so
  // size and identity are unknown.
  bool looked = true;
};

// A regular file open for reading, with what the open descriptor said of it.
// Several readers may share one: every read names its offset. Closes itself.
class SourceFile {
 public:
  SourceFile() = default;
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  // Opens `path` without following a symbolic link in its last element and
  // without waiting on a FIFO, and refuses anything that is not a regular
  // file ("open <path>: is a symbolic link", "read <path>: is a directory",
  // "read <path>: not a regular file"). identity() is what the open
  // descriptor said at that moment.
  static Error open(const std::string& path, SourceFile* out);

  // The file's identity now, read from the descriptor (so it follows the
  // file, not its former path).
  Error currentIdentity(FileIdentity* out) const;

  // Reads up to `n` bytes at `offset` without moving a shared position;
  // `*got` is 0 at the end of the file. Interrupted reads are retried.
  Error readAt(void* buffer, std::size_t n, std::int64_t offset, std::size_t* got) const;

  // Tells the system the file will be read once from start to end, so it
  // may read ahead further. Advice only: nothing fails.
  void adviseSequential() const;

  // The C library's descriptor (on Windows one that owns the file's handle),
  // whose reads wait for data. readAt() does not need it, so reading through
  // it alone costs nothing more.
  int fd() const;
  const FileIdentity& identity() const { return identity_; }
  std::int64_t size() const { return identity_.size; }
  std::uint32_t mode() const { return mode_; }  // permission bits as in FileInfo

 private:
  int fd_ = -1;
  // The open's flag is still set; readers on several threads may clear it.
  mutable std::atomic<bool> nonBlocking_{false};
  FileIdentity identity_;
  std::uint32_t mode_ = 0;
};

// Status of `path` (links followed). A missing path (or a missing parent)
// gives an error whose isNotFound() is true.
Error fileStatus(const std::string& path, FileInfo* out);

// Status of `path` itself: a symbolic link is reported as one.
Error linkStatus(const std::string& path, FileInfo* out);

// Creates `dir` and every missing parent with mode 0777 limited by the
// process's file-creation mask. An existing directory is success; an existing
// non-directory is an error.
Error mkdirAll(const std::string& dir, unsigned mode = 0777);

// Removes one file (never a directory).
Error removeFile(const std::string& path);

// All entries of `dir` except "." and "..", sorted by name in ascending byte
// order. Links are not followed. A path that is not a directory is an error.
// *out is replaced, also on error (then it is empty).
Error listDirectory(const std::string& dir, std::vector<DirEntry>* out);

// How a listing reads a batch of its directory.
struct ListingOptions {
  // Without it, a regular file that the directory itself names as one comes
  // without a status call of its own (looked is false) where that call would
  // be the only way to learn its size and identity.
  bool lookAtFiles = true;
  // Whether the batch's status calls may be spread over helper threads
  // (where the process has cores to spare): a listing whose files are mostly
  // handed on gains the time, one whose files are all known would only spend
  // more CPU on it.
  bool shareStatus = true;
};

// A directory read a batch at a time, in the order the directory gives its
// entries ("." and ".." left out, links not followed): a listing of millions
// of files need not be held whole, and the reader may choose the options of
// each batch by what the earlier ones held.
class DirectoryReader {
 public:
  DirectoryReader();
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // A path that is not a directory is an error.
  Error open(const std::string& dir);
  // Replaces *batch with the next entries (a few thousand at most), read as
  // `options` says; empty once the directory is read to its end. On an error
  // *batch holds what may still be handed on (the entries before one whose
  // status call failed), and the reader is at its end.
  Error next(ListingOptions options, std::vector<DirEntry>* batch);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same entries, each handed to `visit` as it is read, every batch read
// with `options`. On an error some entries may have been visited already.
Error forEachDirEntry(const std::string& dir, const std::function<void(DirEntry&&)>& visit,
                      ListingOptions options = {});

// The process's working directory as an absolute path.
Error currentDirectory(std::string* out);

}  // namespace dravel
