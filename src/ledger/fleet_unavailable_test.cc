#include <gtest/gtest.h>

#include "ledger/ledger.h"

namespace dravel {
namespace {

TEST(FleetUnavailableTest, PostgresLedgerIsRefusedWithoutShowingTheConnectionString) {
  std::unique_ptr<Ledger> ledger;
  const std::string conninfo = "postgresql://u:secret@db/ledger";
  const Error err = openPostgresLedger(conninfo, FleetOptions{}, &ledger);
  EXPECT_EQ(err.text(), "fleet mode is not available in this build");
  EXPECT_EQ(ledger, nullptr);
  EXPECT_EQ(redactConninfo(conninfo).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace dravel
