#include "ledger/ledger.h"

namespace dravel {

// Stand-in until the SQLite store lands: memory only.
Error openSqliteLedger(const std::string&, std::unique_ptr<Ledger>* out) {
  *out = newMemoryLedger();
  return Error();
}

}  // namespace dravel
