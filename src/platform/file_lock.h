// An exclusive lock on a file, held by one process for as long as it lives:
// the system's own lock (fcntl on Linux, LockFileEx on Windows), which the
// kernel drops when the process ends however it ends, so a crash never
// leaves a lock behind. The file holds the holder's process id as text,
// for the one that finds the lock taken; the file itself stays after the
// holder is gone. Never inherited by child processes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace dravel {

class FileLock {
 public:
  virtual ~FileLock() = default;  // releases the lock
};

// Takes the lock on `path` (created when missing) without waiting, and
// writes this process's id into it.
//   - taken: *out holds it, *holder is 0;
//   - held by another process: *out stays empty and *holder is that
//     process's id (-1 when it cannot be told); the error is empty;
//   - the file cannot be opened or locked: an error naming it.
Error lockFile(const std::string& path, std::unique_ptr<FileLock>* out, std::int64_t* holder);

}  // namespace dravel
