// A fingerprint taken on a thread of its own while the caller does
// something else with the same file: a copy reads the pages the digest
// reads, so the two together take about as long as the slower one.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/file_system.h"

namespace dravel {

class Md5Alongside {
 public:
  // Starts the digest of the file behind `file` (`path` names it in errors).
  Md5Alongside(std::shared_ptr<const SourceFile> file, std::string path);
  // Stops a digest not taken and waits for its thread.
  ~Md5Alongside();
  Md5Alongside(const Md5Alongside&) = delete;
  Md5Alongside& operator=(const Md5Alongside&) = delete;

  // Waits for the digest: its 32 hexadecimal characters in *hex, or the
  // read's error (then *hex is empty). Once only.
  Error take(std::string* hex);

 private:
  void run();

  const std::shared_ptr<const SourceFile> file_;
  const std::string path_;
  std::atomic<bool> stop_{false};
  std::string hex_;
  Error err_;
  std::thread thread_;
};

}  // namespace dravel
