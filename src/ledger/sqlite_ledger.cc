#include "ledger/ledger.h"

namespace dravel {

// Placeholder until the SQLite store lands: refuses, so nothing pretends to
// persist.
Error openSqliteLedger(const std::string& path, std::unique_ptr<Ledger>* out) {
  out->reset();
  return Error::msg("open " + path + ": the SQLite ledger is not built yet");
}

}  // namespace dravel
