// The mechanism under a persistent ledger: a store holds only its SQL and
// its connections. The semantics (the memory table, prune, settle, retain,
// redeliveries) and the write-behind are written once above it, in
// stored_ledger.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "ledger/ledger.h"
#include "ledger/write_behind.h"

namespace dravel {

class MemoryLedger;

class LedgerStore {
 public:
  virtual ~LedgerStore() = default;

  // Reads every record into `into` (MemoryLedger::load).
  virtual Error load(MemoryLedger* into) = 0;
  // Writes `batch` (see BatchSink::write); a store that keeps no record
  // of its own in the changes reads them from `current`, the memory table
  // as it is now. Called by the writer thread only.
  virtual Error write(const WriteBatch& batch, const MemoryLedger& current,
                      std::size_t* written) = 0;
  // False while the store is known to be unreachable.
  virtual bool reachable() const = 0;
  // The record of `path` as the store holds it; empty when it holds none or
  // cannot be read (reported).
  virtual std::optional<LedgerRecord> fetch(const std::string& path) = 0;
  // The redelivery requests left in the store by `dravel redeliver`,
  // oldest first, those applied already included. A store without
  // requests gives none.
  virtual Error redeliveryRequests(std::vector<Redelivery>* out) = 0;
  // True when the store found its file lost or damaged since the last
  // write: the writer is wanted even with nothing queued.
  virtual bool wantsRewrite() const { return false; }

  // The history the store keeps (written from WriteBatch::history): what
  // it costs now and how many events retention removed. Thread-safe.
  virtual std::uint64_t historyBytes() const { return 0; }
  virtual std::uint64_t historyPruned() const { return 0; }
  // A reader of the store's history on a connection of its own.
  virtual Error openHistoryReader(std::unique_ptr<HistoryReader>* out) {
    out->reset();
    return Error::msg("this ledger keeps no history");
  }
};

// What a store that other instances write too adds to the records: which
// rules of a record this instance may write, and which records held in
// memory may be behind the store's. Fleet claims answer it.
class SharedRecords {
 public:
  virtual ~SharedRecords() = default;

  // Before the record of `path` is queued: fills the rules of `change` this
  // instance may write, and may add owed rules to `record`. False: another
  // instance's outcome is newer than the record, which is then not kept in
  // memory (the next lookup reads the store).
  virtual bool beforeStore(const std::string& path, LedgerRecord* record,
                           PendingChange* change) = 0;
  // The record of `path` was erased.
  virtual void forget(const std::string& path) = 0;
  // True when the memory table's record of `path` may be behind the store's.
  virtual bool stale(const std::string& path) const = 0;
  // The record of `path` was just read from the store.
  virtual void fetched(const std::string& path) = 0;
  // After the memory table settled a slice of a listing of `dir`: settles
  // (*settled) the files another instance answers for that this one holds
  // no record of (`known`: one flag per entry), without asking the store,
  // and notes this instance's own. A file it knows and did not settle it
  // handles itself, whoever's share it is: what it owes, it claims.
  virtual void settleShare(const std::string& dir, std::span<const DirEntry> entries,
                           const std::vector<char>& known, std::vector<char>* settled) = 0;
  // True when the claim on `path` tells what other instances recorded of
  // it (a file noted by settleShare): a record missing from memory is then
  // not read from the store.
  virtual bool claimTells(const std::string& path) const = 0;
};

}  // namespace dravel
