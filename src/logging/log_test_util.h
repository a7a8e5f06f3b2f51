// Helpers shared by the logging tests: a scratch directory, file reading, a
// fixed time zone and a capture of what the loggers send to standard error.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/test_support.h"
#include "logging/logger.h"
#include "logging/standard_error.h"
#include "platform/descriptor.h"

namespace dravel::logtest {

using testutil::readFile;
using testutil::ScopedTimeZone;
using testutil::writeFile;

class ScratchDir : public testutil::ScratchDir {
 public:
  ScratchDir() : testutil::ScratchDir("dravel-log") {}
};

// Sends the loggers' standard error into a file for the lifetime of the
// object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    WriteOpen how;
    how.append = true;
    how.create = true;
    how.truncate = true;
    how.mode = 0644;
    if (!openForWriting(path, how, &fd_).ok()) fd_ = -1;
    detail::setStandardErrorFd(fd_);
  }
  ~StderrCapture() {
    detail::setStandardErrorFd(standardErrorDescriptor());
    closeDescriptor(fd_);
  }
  std::string text() const { return readFile(path_); }

 private:
  std::string path_;
  int fd_;
};

// A wall-clock instant given in UTC, with milliseconds.
inline WallTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return testutil::utc(y, mo, d, h, mi, s, ms * 1000000L);
}

// Collects the lines a logger writes; fails the writes it is told to fail.
struct Captured {
  std::vector<std::string> lines;
  int failNext = 0;
};

class CaptureSink : public LogSink {
 public:
  explicit CaptureSink(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  Error write(std::string_view line) override {
    if (c_->failNext > 0) {
      --c_->failNext;
      return Error::msg("disk full");
    }
    c_->lines.emplace_back(line);
    return Error();
  }

 private:
  std::shared_ptr<Captured> c_;
};

// The moment the logger tests log at: 2019-09-27 11:05:09.5 UTC, 12 s
// after start.
inline Moment fixedMoment() {
  Moment m;
  m.wall = utc(2019, 9, 27, 11, 5, 9, 500);
  m.mono = std::chrono::seconds(12);
  return m;
}

}  // namespace dravel::logtest
