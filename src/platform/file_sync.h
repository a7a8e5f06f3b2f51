// Making a written file, and a new name for it, durable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace dravel {

// The content written through `fd` (from openForWriting) reaches the disk
// before this returns; `name` names the file in the error.
Error syncDescriptor(int fd, const std::string& name);

// Everything written on the file system that holds `dir` reaches the disk
// (Linux: syncfs), one call for a whole batch of new files and their names.
// *done is false where the system has no such call (Windows): the caller
// then syncs each file as it is written.
Error syncFileSystemOf(const std::string& dir, bool* done);
// Whether syncFileSystemOf does the work here.
bool fileSystemSyncAvailable();

// Asks the system to start writing `length` bytes of `fd` from `offset` to
// the disk now, so a later sync of a large file waits for little. A hint:
// nothing happens where the system has no such call.
void startWriteback(int fd, std::int64_t offset, std::int64_t length);

// Writes all of `data` at `offset` of `fd`, leaving the file position as it
// was; several threads may write different parts at once.
Error writeAt(int fd, std::int64_t offset, std::string_view data, const std::string& name);

// A name just made in `dir` survives a crash. Windows has no such call for
// directories (the rename is journalled): nothing to do there.
Error syncDirectoryEntries(const std::string& dir);

}  // namespace dravel
