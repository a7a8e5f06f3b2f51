// The C library's descriptors for the files log lines go to, and for
// standard error: opened, written whole, closed. On Windows a descriptor
// owns a handle that others may read, rename and delete while it is open,
// and writes are binary (no line-end translation).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

namespace dravel {

// How openForWriting() opens a file; never inherited by child processes.
struct WriteOpen {
  bool append = false;     // every write goes to the end of the file
  bool create = false;     // made when missing, with `mode` less the creation mask
  bool truncate = false;   // emptied when it exists
  bool exclusive = false;  // with `create`: fails when the name exists
  bool noFollow = false;   // fails when the last element is a symbolic link
  unsigned mode = 0666;
};

// Opens `path` for writing; "open <path>: <text>" on failure.
Error openForWriting(const std::string& path, const WriteOpen& how, int* fd);

// Reads `path` from its start into *out, at most `limit` bytes, never
// inheriting the descriptor into a child. Errors: "<opening>: <text>" when
// the file cannot be opened (so the caller says how to name it), "read
// <path>: <text>" when a read fails; *out then holds what was read before.
Error readFile(const std::string& path, std::size_t limit, std::string* out,
               std::string_view opening);

// Writes all of data to fd, retrying after interruptions and short writes.
// `name` names the file in the error text. `done`, when given, receives the
// number of bytes written, also on failure.
Error writeAll(int fd, std::string_view data, std::string_view name, std::size_t* done = nullptr);

void closeDescriptor(int fd);

// Whether fd is a terminal (a console on Windows).
bool isTerminal(int fd);

// The descriptor of standard error.
int standardErrorDescriptor();

// Gives the file behind fd the permission bits `mode` and the owner of
// `like` (where that differs), as a rotated file keeps its predecessor's.
// Windows keeps neither: nothing to do there.
Error keepModeAndOwner(int fd, const std::string& path, unsigned mode, const FileInfo& like);

}  // namespace dravel
