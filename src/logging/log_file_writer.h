// The size-rotating main log file. Lines go into one file until the next line
// would take it past the maximum size; then the file is renamed to a backup
// carrying the local time of the rotation and a fresh file is started. Old
// backups are removed in the background by count and by age.
//
// Thread-safe: one lock serialises the writes. The cleanup runs on a thread of
// the writer's own and never touches the current file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "logging/logger.h"
#include "platform/file_system.h"

namespace dravel {

struct LogFileOptions {
  std::string Filename;             // empty: defaultLogFilename()
  std::ptrdiff_t MaxSize = 0;       // megabytes of 1048576 bytes; 0 means 100
  std::ptrdiff_t MaxBackups = 0;    // backups kept; 0 or less: no limit
  std::ptrdiff_t MaxAge = 0;        // days of 24 hours; 0 or less: no limit
  std::function<WallTime()> Clock;  // backup names and cleanup age; null: system clock
};

class LogFileWriter : public LogSink {
 public:
  // Opens nothing: the file is opened by the first line.
  explicit LogFileWriter(LogFileOptions options);
  // Closes the file and lets a pending cleanup finish.
  ~LogFileWriter() override;
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Writes one whole line, rotating first when it would not fit.
  Error write(std::string_view line) override;
  // The same for several lines; those that fit in the file together go out
  // with one system call.
  void writeLines(const std::vector<std::string>& lines, std::vector<Error>& results) override;

  const std::string& filename() const { return filename_; }
  std::int64_t maxBytes() const { return max_; }

  // Blocks until no cleanup is pending or running.
  void waitForCleanup();

 private:
  Error openExistingOrNew(std::int64_t len);  // REQUIRES: mu_ held
  Error openNew();                            // REQUIRES: mu_ held
  Error checkOwnFile(const FileInfo& info) const;
  Error status(const std::string& path, FileInfo* out) const;
  Error rotate();    // REQUIRES: mu_ held
  void closeFile();  // REQUIRES: mu_ held
  void requestCleanup();
  void cleanupLoop();
  void cleanup();
  WallTime now() const;

  const std::string filename_;
  // The default file, in a directory other users may write: a file there
  // that is a link or another user's is never written to.
  const bool shared_;
  const std::int64_t max_;
  const std::ptrdiff_t maxBackups_;
  const std::ptrdiff_t maxAge_;
  const std::function<WallTime()> clock_;

  std::mutex mu_;
  int fd_ = -1;            // guarded by mu_
  std::int64_t size_ = 0;  // guarded by mu_: bytes in the open file

  std::mutex cleanupMu_;
  std::condition_variable cleanupCv_;
  bool cleanupPending_ = false;  // guarded by cleanupMu_
  bool cleanupRunning_ = false;  // guarded by cleanupMu_
  bool stopping_ = false;        // guarded by cleanupMu_
  std::thread cleaner_;          // started by the first request that has work to do
};

// <temporary directory>/<executable's file name>-dravel-<user>.log: the
// user's name keeps services of different users off each other's file in a
// directory they share. The temporary directory is TMPDIR, or /tmp when that
// is unset or empty.
std::string defaultLogFilename();

// The backup name of `filename` for a rotation at t (local time):
// dir/name-YYYY-MM-DDThh-mm-ss.mmm.ext.
std::string backupName(const std::string& filename, WallTime t);

// The time in a backup's file name (without directory) as local time, if the
// name is `prefix`, a minus, a time in the backup layout and `ext`.
std::optional<WallTime> backupTime(std::string_view name, std::string_view prefix,
                                   std::string_view ext);

}  // namespace dravel
