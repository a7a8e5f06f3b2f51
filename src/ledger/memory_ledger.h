// The in-memory store every ledger keeps. A persistent ledger wraps it and
// writes what changes through to its file.
//
// Services keep hundreds of thousands of records, so they are held packed:
// grouped by directory (a directory's records are one table, which is what
// pruning walks), the fingerprint as 16 bytes, times as integers, and each
// rule's target split into its directory, shared by every record that
// delivered there, and its last part, kept only where it is not the source
// file's own name.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

  MemoryLedger();
  ~MemoryLedger() override;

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

  void reconcileListing(const std::string& dir, const std::vector<DirEntry>& entries,
                        std::chrono::steady_clock::time_point listedAt, std::int32_t group,
                        std::vector<char>* settled) override;
  // The same, reporting every record it removed.
  std::vector<Change> reconcileListingChanges(const std::string& dir,
                                              const std::vector<DirEntry>& entries,
                                              std::chrono::steady_clock::time_point listedAt,
                                              std::int32_t group, std::vector<char>* settled);

  // Loads a record without marking it as recently stored (start-up).
  void load(const std::string& path, LedgerRecord record);

  // Every path held, ascending (for rewriting a persistent store whole).
  std::vector<std::string> paths() const;

 private:
  // Shared strings with use counts; id 0 is the empty string.
  class Pool {
   public:
    std::uint32_t acquire(std::string_view s);
    void release(std::uint32_t id);
    std::string_view text(std::uint32_t id) const;

   private:
    struct Item {
      std::string text;
      std::uint32_t uses = 0;
    };
    std::deque<Item> items_;  // stable addresses: index_ views their texts
    std::vector<std::uint32_t> free_;
    std::unordered_map<std::string_view, std::uint32_t> index_;
  };

  struct PackedRule {
    std::int64_t key = 0;
    std::int64_t deliveredNs = 0;
    std::int64_t nextRetryNs = 0;
    std::int32_t failures = 0;
    std::uint32_t targetDir = 0;  // Pool id of the target up to its last '/'
    // The target after targetDir, NUL-terminated; null when it is the source
    // file's name after a directory, or when there is no target.
    std::unique_ptr<char[]> targetRest;
  };

  struct Packed {
    std::array<unsigned char, 16> md5{};
    FileIdentity identity;
    std::int64_t takenNs = 0;
    std::chrono::steady_clock::time_point storedAt{};  // the epoch for loaded records
    std::int32_t group = 0;
    std::uint32_t ruleCount = 0;
    bool hasHash = false;
    bool handled = false;
    std::unique_ptr<PackedRule[]> rules;
  };

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // By file name; looked up by views, so a lookup builds no string.
  using Directory = std::unordered_map<std::string, Packed, NameHash, std::equal_to<>>;

  Packed pack(std::string_view name, const LedgerRecord& r);
  LedgerRecord unpack(std::string_view name, const Packed& p) const;
  static RecordHead headOf(const Packed& p);
  void dropRules(Packed& p);
  void put(const std::string& path, LedgerRecord record, std::chrono::steady_clock::time_point at);
  void eraseIn(std::map<std::string, Directory, std::less<>>::iterator dir,
               Directory::iterator entry);
  static std::size_t owedIn(const Packed& p);

  mutable std::mutex mu_;
  // Directory (with its trailing '/') → its records.
  std::map<std::string, Directory, std::less<>> dirs_;  // guarded by mu_
  Pool targets_;                                        // guarded by mu_
  // Fingerprints that are not 32 hex digits (never made by the service, but
  // a store must give back what it was given), by path.
  std::unordered_map<std::string, std::string> oddHashes_;  // guarded by mu_
  std::size_t records_ = 0;                                  // guarded by mu_
  std::size_t owed_ = 0;                                     // guarded by mu_
};

}  // namespace dravel
