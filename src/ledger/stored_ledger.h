// A ledger over a store: lookups are answered by the memory table, so no
// SQL runs on a worker's path, and every change is written behind by one
// writer thread (write_behind.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "ledger/ledger.h"
#include "ledger/ledger_store.h"
#include "ledger/memory_ledger.h"
#include "ledger/stored_history.h"
#include "ledger/write_behind.h"

namespace dravel {

class StoredLedger;

struct StoredHistoryOptions {
  HistoryLimits limits;  // a zero age: no history
  std::string instance;  // stamped on every event; empty for an instance alone
};

// Loads `store` into memory and starts the writer. `shared`: the fleet's
// view of records other instances write too; null for a store of one
// instance. It must outlive the ledger.
Error openStoredLedger(std::unique_ptr<LedgerStore> store, SharedRecords* shared,
                       WriteBehindOptions options, std::unique_ptr<StoredLedger>* out,
                       StoredHistoryOptions history = {HistoryLimits{.maxAge{}}, ""});

class StoredLedger final : public Ledger {
 public:
  ~StoredLedger() override;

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
  Error flush(std::size_t* unwritten) override;
  std::size_t records() const override;
  std::size_t owed() const override;
  std::vector<Redelivery> pendingRedeliveries() override;
  void applyRedelivery(const Redelivery& request) override;
  std::vector<CommandIntent> intents(const std::string& path) const override;
  Error recordIntent(const std::string& path, CommandIntent intent) override;
  void noteIntent(const std::string& path, CommandIntent intent) override;
  History* history() override { return history_.get(); }
  std::vector<Attention> needingAttention(std::size_t limit) const override {
    return memory_.needingAttention(limit);
  }

  // Queues a change that no record carries (the release of claims).
  void queueChange(const std::string& path, PendingChange change);

 private:
  friend Error openStoredLedger(std::unique_ptr<LedgerStore>, SharedRecords*, WriteBehindOptions,
                                std::unique_ptr<StoredLedger>*, StoredHistoryOptions);
  StoredLedger(std::unique_ptr<LedgerStore> store, SharedRecords* shared,
               WriteBehindOptions options);

  // The writer's side: batches go to the store with the memory table.
  class Sink final : public BatchSink {
   public:
    explicit Sink(StoredLedger* l) : l_(l) {}
    Error write(const WriteBatch& batch, std::size_t* written) override;
    bool reachable() const override;

   private:
    StoredLedger* const l_;
  };

  mutable MemoryLedger memory_;  // thread-safe on its own
  const std::unique_ptr<LedgerStore> store_;
  SharedRecords* const shared_;
  Sink sink_{this};
  // After what it writes from: the writer stops, after its last attempt,
  // before the store and the table go.
  WriteBehind writer_;
  // Writes through writer_: goes first.
  std::unique_ptr<History> history_;

  // Lock order: memory_'s lock, redeliveryMu_ and the writer's are never
  // held together; logging happens with none held.
  std::mutex redeliveryMu_;
  // Requests applied whose deletion from the store is not yet committed.
  std::unordered_set<std::int64_t> unseen_;  // guarded by redeliveryMu_
  bool readFailing_ = false;                 // guarded by redeliveryMu_: reported once per streak
};

}  // namespace dravel
