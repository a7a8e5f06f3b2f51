#include "ledger/ledger.h"

// Builds without libpq (Windows, for now): a PostgreSQL ledger is refused
// with a clear error instead of being taken for a file name.
namespace dravel {

namespace {
constexpr const char* kUnavailable = "fleet mode is not available in this build";
}  // namespace

// Nothing here parses a connection string: only the scheme is shown, so no
// password can reach a message.
std::string redactConninfo(const std::string& conninfo) {
  static_cast<void>(conninfo);
  return "postgresql://";
}

Error openPostgresLedger(const std::string& conninfo, const FleetOptions& fleet,
                         const LedgerOpenOptions& options, OpenedLedger* out) {
  static_cast<void>(conninfo);
  static_cast<void>(fleet);
  static_cast<void>(options);
  *out = OpenedLedger{};
  return Error::msg(kUnavailable);
}

Error openPostgresHistoryReader(const std::string& conninfo, std::unique_ptr<HistoryReader>* out) {
  static_cast<void>(conninfo);
  out->reset();
  return Error::msg(kUnavailable);
}

}  // namespace dravel
