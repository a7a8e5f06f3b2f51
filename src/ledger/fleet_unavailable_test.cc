/*
 * Checks that openPostgresLedger returns the fixed error text and leaves neither ledger nor claim
 * broker in its result, and that redactConninfo does not repeat the password.
 */
#include <gtest/gtest.h>

#include "ledger/ledger.h"

namespace dravel {
namespace {

TEST(FleetUnavailableTest, PostgresLedgerIsRefusedWithoutShowingTheConnectionString) {
  OpenedLedger opened;
  const std::string conninfo = "postgresql://u:secret@db/ledger";
  const Error err = openPostgresLedger(conninfo, FleetOptions{}, LedgerOpenOptions{}, &opened);
  EXPECT_EQ(err.text(), "fleet mode is not available in this build");
  EXPECT_EQ(opened.ledger, nullptr);
  EXPECT_EQ(opened.claims, nullptr);
  EXPECT_EQ(redactConninfo(conninfo).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace dravel
