// Test helpers for the statistics tests: a scratch directory, a fixed time
// zone and the main log's lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace dravel {
namespace stattest {

// A fresh directory, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dravel-stat-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    EXPECT_FALSE(path_.empty());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets TZ for the test's lifetime.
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

// Collects the main log's lines for the test's lifetime (info level).
class LogCapture {
 public:
  LogCapture() : lines_(std::make_shared<Lines>()) {
    log.setThreshold(Level::kInfo);
    log.setSink(std::make_unique<Sink>(lines_));
  }
  ~LogCapture() { log.setSink(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->items;
  }
  // Lines holding every one of `parts`.
  std::vector<std::string> matching(std::initializer_list<std::string> parts) const {
    std::vector<std::string> out;
    for (const std::string& l : lines()) {
      bool all = true;
      for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  struct Lines {
    mutable std::mutex mu;
    std::vector<std::string> items;
  };
  class Sink : public LogSink {
   public:
    explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    Error write(std::string_view line) override {
      std::lock_guard lock(lines_->mu);
      lines_->items.emplace_back(line);
      return Error();
    }

   private:
    std::shared_ptr<Lines> lines_;
  };
  std::shared_ptr<Lines> lines_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace stattest
}  // namespace dravel
