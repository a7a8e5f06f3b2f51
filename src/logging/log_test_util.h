// Helpers shared by the logging tests: a scratch directory, file reading, a
// fixed time zone and a capture of what the loggers send to standard error.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "logging/standard_error.h"

namespace dravel::logtest {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dravel-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Sets TZ for the lifetime of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Sends the loggers' standard error into a file for the lifetime of the
// object.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    detail::setStandardErrorFd(fd_);
  }
  ~StderrCapture() {
    detail::setStandardErrorFd(STDERR_FILENO);
    ::close(fd_);
  }
  std::string text() const { return readFile(path_); }

 private:
  std::string path_;
  int fd_;
};

// A wall-clock instant given in UTC.
inline WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  return WallTime(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) +
                  minutes(mi) + seconds(s) + milliseconds(ms));
}

}  // namespace dravel::logtest
