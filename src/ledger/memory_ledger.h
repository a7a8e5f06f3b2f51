// The in-memory store every ledger keeps. A persistent ledger wraps it and
// writes what changes through to its file.
//
// Services keep up to millions of records, so they are held packed: grouped
// by directory (a directory's records are one table, which is what pruning
// walks), each record a fixed 104 bytes with the fingerprint as 16 bytes and
// times as integers, names in one arena per directory, and each rule's
// target split into its directory, shared by every record that delivered
// there, and its last part, kept only where it is not the source file's own
// name.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/intent_table.h"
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
  using Ledger::pruneDirectory;
  void pruneDirectory(const std::string& dir, const ListedNames& present,
                      std::chrono::steady_clock::time_point listedAt,
                      const PruneGrace& grace) override;
  std::size_t settleListed(const std::string& dir, std::span<const DirEntry> entries,
                           std::int32_t group, OwnsNothing ownsNothing,
                           std::vector<char>* settled) override;
  void retain(const std::function<bool(std::int32_t, std::int64_t)>& exists) override;
  using Ledger::flush;
  Error flush(std::size_t* unwritten) override {
    *unwritten = 0;
    return Error();
  }
  std::size_t records() const override;
  std::size_t owed() const override;
  // No other process sees this store: nobody leaves requests in it.
  std::vector<Redelivery> pendingRedeliveries() override { return {}; }
  void applyRedelivery(const Redelivery&) override {}
  std::vector<CommandIntent> intents(const std::string& path) const override;
  Error recordIntent(const std::string& path, CommandIntent intent) override;
  void noteIntent(const std::string& path, CommandIntent intent) override;

  History* history() override { return history_.get(); }
  std::vector<Attention> needingAttention(std::size_t limit) const override;
  // Keeps `history` with this ledger (a ledger in memory only).
  void keepHistory(std::unique_ptr<History> history) { history_ = std::move(history); }

  // store(), telling whether intents of the path ended with it.
  bool storeEndingIntents(const std::string& path, LedgerRecord record);
  // Ends the intents of `path`, of rule `rule` only when given, held ones
  // too (a redelivery); false when there were none.
  bool endIntents(const std::string& path, std::optional<std::int64_t> rule);
  // Loads the intent of a command at start-up.
  void loadIntent(const std::string& path, CommandIntent intent);
  // True when some path has intents (the store writes them only then).
  bool anyIntents() const;

  // The same as pruneDirectory and retain, reporting every change.
  std::vector<Change> pruneDirectoryChanges(const std::string& dir, const ListedNames& present,
                                            std::chrono::steady_clock::time_point listedAt,
                                            const PruneGrace& grace = PruneGrace::atOnce());
  std::vector<Change> retainChanges(const std::function<bool(std::int32_t, std::int64_t)>& exists);

  // reconcileListing, reporting every record it removed.
  std::vector<Change> reconcileListingChanges(const std::string& dir,
                                              const std::vector<DirEntry>& entries,
                                              std::chrono::steady_clock::time_point listedAt,
                                              std::int32_t group, OwnsNothing ownsNothing,
                                              std::vector<char>* settled);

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

  // One record in 104 bytes. Most records have a single rule that delivered
  // under the source file's own name and owes nothing: that rule is held in
  // place (kOneRule). Any other set of rules is an array of its own (kManyRules).
  struct Packed {
    struct One {
      std::int64_t key;
      std::int64_t deliveredNs;
    };
    struct Many {
      PackedRule* rules;  // owned: deleted by dropRules or the table
      std::uint32_t count;
    };
    union Rules {
      One one;
      Many many;
    };
    static constexpr std::uint8_t kHasHash = 1, kHandled = 2, kOneRule = 4, kManyRules = 8;
    static constexpr std::uint8_t kHasNotes = 16;  // texts kept in notes_

    std::array<unsigned char, 16> md5{};
    FileIdentity identity;
    std::int64_t takenNs = 0;
    std::chrono::steady_clock::time_point storedAt{};  // the epoch for loaded records
    Rules rules{One{0, 0}};
    std::uint32_t targetDir = 0;  // kOneRule: the Pool id of its target's directory
    std::int32_t group = 0;
    std::uint32_t nameAt = 0;  // in the table's name arena
    std::uint16_t nameSize = 0;
    std::uint8_t flags = 0;

    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
  };
  static_assert(sizeof(Packed) <= 104, "a record's size decides the service's memory");

  // One directory's records by file name: the records in fixed-size chunks
  // (no copy of a large directory when it grows), the names in one arena,
  // and an open-addressed index of record numbers. A record erased is
  // replaced by the last one, so record numbers stay dense.
  class Table {
   public:
    Table() = default;
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Packed& at(std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
    const Packed& at(std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    std::string_view nameOf(const Packed& p) const {
      return std::string_view(names_).substr(p.nameAt, p.nameSize);
    }
    Packed* find(std::string_view name);
    const Packed* find(std::string_view name) const;
    std::size_t number(std::string_view name) const;  // npos when absent
    // The record under `name`, added empty when missing (second: added).
    std::pair<Packed*, bool> insert(std::string_view name);
    // Removes record i (whose rules the caller dropped); the last record
    // takes its number.
    void eraseAt(std::size_t i);
    // Gives back index slots and name bytes of records that went.
    void shrink();

   private:
    static constexpr std::size_t kChunk = 512;
    std::size_t slotOf(std::size_t i) const;            // the index slot holding record i
    std::size_t findSlot(std::string_view name) const;  // npos when absent
    void rebuildIndex(std::size_t slots);
    void compactNames();

    std::vector<std::vector<Packed>> chunks_;
    std::vector<std::uint32_t> index_;  // record number + 1; 0: free
    std::string names_;
    std::size_t size_ = 0;
    std::size_t deadNameBytes_ = 0;
  };

  void pack(std::string_view name, const LedgerRecord& r, Packed* p);
  LedgerRecord unpack(std::string_view name, const Packed& p) const;
  static RecordHead headOf(const Packed& p);
  void dropRules(Packed& p);
  // The texts few records carry, kept aside: the rules' last errors and
  // where a quarantined file came from.
  struct Notes {
    std::string quarantinedFrom;
    std::vector<std::pair<std::int64_t, std::string>> errors;  // by rule key
  };
  void keepNotes(const std::string& path, const LedgerRecord& r, Packed* p);
  void addNotes(const std::string& path, const Packed& p, LedgerRecord* r) const;
  // Returns whether intents of the path ended (only when `endsIntents`).
  bool put(const std::string& path, LedgerRecord record, std::chrono::steady_clock::time_point at,
           bool endsIntents);
  // Directory (with its trailing separator) → its records.
  using Tables = std::map<std::string, Table, std::less<>>;
  // The table of `dir`, named without a trailing separator but for a root.
  Tables::iterator tableOf(const std::string& dir);
  void eraseIn(Tables::iterator dir, std::size_t i);
  static std::size_t owedIn(const Packed& p);
  static std::span<const PackedRule> manyOf(const Packed& p);

  mutable std::mutex mu_;
  Tables dirs_;   // guarded by mu_
  Pool targets_;  // guarded by mu_
  // Fingerprints that are not 32 hex digits (never made by the service, but
  // a store must give back what it was given), by path.
  std::unordered_map<std::string, std::string> oddHashes_;  // guarded by mu_
  std::unordered_map<std::string, Notes> notes_;            // guarded by mu_; by path
  // Records whose files listings missed, kept for their grace: by
  // directory (as in dirs_), then name. Few or none, as files come back or
  // go for good.
  std::map<std::string, std::unordered_map<std::string, Missing>, std::less<>>
      missing_;                       // guarded by mu_
  std::size_t records_ = 0;           // guarded by mu_
  std::size_t owed_ = 0;              // guarded by mu_
  IntentTable intents_;               // guarded by mu_
  std::unique_ptr<History> history_;  // thread-safe on its own; null: none kept
};

}  // namespace dravel
