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

#include "base/test_support.h"
#include "logging/logger.h"

namespace dravel {
namespace stattest {

using testutil::readFile;
using testutil::ScopedTimeZone;
using testutil::writeFile;

// A fresh directory, removed with everything in it afterwards.
class ScratchDir : public testutil::ScratchDir {
 public:
  ScratchDir() : testutil::ScratchDir("dravel-stat") { EXPECT_FALSE(path().empty()); }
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

}  // namespace stattest
}  // namespace dravel
