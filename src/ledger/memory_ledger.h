// The in-memory store every ledger keeps: the whole ledger as an ordered map
// from path to record, so a directory's records are one range. A persistent
// ledger wraps it and writes what changes through to its file.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace dravel {

class MemoryLedger : public Ledger {
 public:
  // What a prune or a retain removed or changed: the persistent store
  // repeats it. Null records mean the path's record is gone.
  struct Change {
    std::string path;
    std::optional<LedgerRecord> record;
  };

  std::optional<LedgerRecord> lookup(const std::string& path) const override;
  void store(const std::string& path, LedgerRecord record) override;
  void erase(const std::string& path) override;
  void pruneDirectory(const std::string& dir, const std::vector<std::string>& present,
                      std::chrono::steady_clock::time_point listedAt) override;
  void retain(const std::function<bool(std::int32_t, std::int64_t)>& exists) override;
  Error flush() override { return Error(); }
  std::size_t records() const override;
  std::size_t owed() const override;

  // The same as pruneDirectory and retain, reporting every change.
  std::vector<Change> pruneDirectoryChanges(const std::string& dir,
                                            const std::vector<std::string>& present,
                                            std::chrono::steady_clock::time_point listedAt);
  std::vector<Change> retainChanges(const std::function<bool(std::int32_t, std::int64_t)>& exists);

  // Loads a record without marking it as recently stored (start-up).
  void load(const std::string& path, LedgerRecord record);

  // Every path held, ascending (for rewriting a persistent store whole).
  std::vector<std::string> paths() const;

 private:
  struct Entry {
    LedgerRecord record;
    std::chrono::steady_clock::time_point storedAt{};  // the epoch for loaded records
  };
  static std::size_t owedIn(const LedgerRecord& r);

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::size_t owed_ = 0;                               // guarded by mu_
};

}  // namespace dravel
