// One queued file, passed by value from the scan to a worker and on to the
// statistics task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config.h"

namespace dravel {

struct processingItem {
  std::string srcFile;          // bare name as listed
  std::string fullSrcFilePath;  // absolute path: key of the in-flight mark,
                                // the fingerprint map and the statistics
  // The owning group as it was scanned; shared, never changed once read.
  std::shared_ptr<const ScanGroup> scangroup;
  std::int64_t size = 0;  // byte count from the listing
  // The configuration the group was scanned under (its retry timing); kept
  // alive by `scangroup`. Null: the start-up configuration.
  const Config* config = nullptr;
  // For a staged copy of a remote file: its URL (no password), which the
  // journal names. Empty for a local file.
  std::string origin{};
  // When the listing or the change event that queued it saw the file, on
  // the running clock; the epoch when unknown. A delivery's latency counts
  // from here.
  std::chrono::steady_clock::time_point seenAt{};
};

// A receiver of handled items (the statistics task's hand-off point).
class ItemSink {
 public:
  virtual ~ItemSink() = default;
  // Returns once the receiver has the item.
  virtual void put(const processingItem& item) = 0;
};

}  // namespace dravel
