#include "ledger/ledger.h"

namespace dravel {

// Every build knows the scheme, with or without fleet mode, so a fleet
// configuration is never taken for an SQLite file name.
bool isPostgresLedger(const std::string& stateFile) {
  return stateFile.starts_with("postgresql://") || stateFile.starts_with("postgres://");
}

}  // namespace dravel
