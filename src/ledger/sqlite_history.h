// The history table of the SQLite ledger: the writer's side, used inside the
// ledger's own write transactions (so events cost no commit of their own),
// and the reader's, a query-only connection of its own.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ledger/history.h"
#include "ledger/sqlite_schema.h"

namespace dravel::sqlite {

// Used by the ledger's writer thread only.
class HistoryWriter {
 public:
  explicit HistoryWriter(HistoryLimits limits) : limits_(limits) {}

  // Prepares the statements on `db` and reads what the kept events cost.
  Error open(sqlite3* db);
  // Inside an open write transaction: appends `events`, then cuts the
  // oldest events while the kept ones are over the limits (a bounded
  // number per call, so a large cut never holds one transaction long).
  Error append(const std::vector<HistoryEvent>& events);
  // After a rollback: what the failed transaction counted is not kept.
  void rolledBack();
  // After a commit.
  void committed();

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t pruned() const { return pruned_; }

  static constexpr std::size_t kInsertColumns = 14;
  static constexpr std::size_t kRowsPerInsert = 32;

 private:
  Error cut();
  // Binds `e` as row `row` of statement `s` and counts what it costs.
  void bindRow(Statement* s, std::size_t row, const HistoryEvent& e);

  const HistoryLimits limits_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statement> insert_, insertMany_, oldest_, remove_;
  std::uint64_t bytes_ = 0;          // kept, committed
  std::uint64_t pruned_ = 0;         // committed
  std::int64_t pendingBytes_ = 0;    // of the open transaction
  std::uint64_t pendingPruned_ = 0;  // of the open transaction
  std::int64_t lastCutCheckNs_ = 0;
};

// A reader of the history in the ledger at `path`. `lookFirst`: the file's
// header is checked first (the command line; never in the service, whose
// writer's locks a closed descriptor would drop).
Error openHistoryReader(const std::string& path, bool lookFirst,
                        std::unique_ptr<HistoryReader>* out);

}  // namespace dravel::sqlite
