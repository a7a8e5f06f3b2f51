#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "ledger/ledger.h"

namespace dravel {
namespace {

TEST(PostgresLedgerTest, RedactedConnectionStringsNameThePlaceOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://u:secret@db.example:5433/ledger?sslmode=require",
       "postgresql://u@db.example:5433/ledger"},
      {"postgresql://db/ledger?password=secret&user=u", "postgresql://u@db/ledger"},
      {"postgres://%2Fvar%2Frun%2Fpostgresql/ledger", "postgresql:///var/run/postgresql/ledger"},
      {"postgresql://u:secret@[", "(an unreadable connection string)"},
  };
  for (const auto& [in, want] : cases) {
    const std::string out = redactConninfo(in);
    EXPECT_EQ(out, want) << in;
    EXPECT_EQ(out.find("secret"), std::string::npos) << in;
  }
}

// Needs a real server: the fleet end-to-end tests run this with
// DRAVEL_TEST_PG naming a fresh database of theirs.
std::string testDatabase() {
  const char* conninfo = std::getenv("DRAVEL_TEST_PG");
  return conninfo == nullptr ? std::string() : std::string(conninfo);
}

// A pass of this instance may read the file's rows between a claim refused
// to one of its items and that item's store. The item's record (which does
// not know the refused rule) must still not be taken for the file's: read
// as the file's, the rule another instance holds would look like nothing to
// do, and nobody would take it over should that instance die.
TEST(PostgresLedgerFleetTest, ARefusedClaimOutlivesALookupMeanwhile) {
  const std::string conninfo = testDatabase();
  if (conninfo.empty()) GTEST_SKIP() << "DRAVEL_TEST_PG names no database";
  OpenedLedger fleetA;
  OpenedLedger fleetB;
  ASSERT_TRUE(openPostgresLedger(conninfo, FleetOptions{"a", std::chrono::seconds(60)},
                                 LedgerOpenOptions{}, &fleetA)
                  .ok());
  ASSERT_TRUE(openPostgresLedger(conninfo, FleetOptions{"b", std::chrono::seconds(60)},
                                 LedgerOpenOptions{}, &fleetB)
                  .ok());
  Ledger* a = fleetA.ledger.get();
  Ledger* b = fleetB.ledger.get();
  ClaimBroker* claimsA = fleetA.claims.get();
  ClaimBroker* claimsB = fleetB.claims.get();

  const std::string path = "/in/f.txt";
  const WallTime now =
      std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  LedgerRecord seen;  // the file as an instance first recorded it
  seen.hash = std::string(32, 'a');
  seen.identity = FileIdentity{1, 7, 5, 1, 1};
  seen.takenAt = now;
  b->store(path, seen);
  ASSERT_TRUE(b->flush().ok());

  ASSERT_EQ(claimsB->claim(path, 2, seen.hash, seen.identity).kind, ClaimBroker::Kind::kGranted);
  ASSERT_EQ(claimsA->claim(path, 1, seen.hash, seen.identity).kind, ClaimBroker::Kind::kGranted);
  ASSERT_EQ(claimsA->claim(path, 2, seen.hash, seen.identity).kind, ClaimBroker::Kind::kHeld);
  ASSERT_TRUE(a->lookup(path));  // the pass meanwhile

  LedgerRecord done = seen;  // the item: rule 1 delivered, rule 2 not its own
  done.handled = true;
  RuleState& delivered = done.ruleFor(1);
  delivered.deliveredAt = now;
  delivered.target = "/out/f.txt";
  a->store(path, done);
  claimsA->releaseClaims(path);
  ASSERT_TRUE(a->flush().ok());

  const std::optional<LedgerRecord> after = a->lookup(path);
  ASSERT_TRUE(after);
  ASSERT_NE(after->rule(2), nullptr) << "the rule b holds reads as nothing to do";
  EXPECT_TRUE(after->rule(2)->cleared());
  ASSERT_NE(after->rule(1), nullptr);
  EXPECT_EQ(after->rule(1)->target, "/out/f.txt");
}

}  // namespace
}  // namespace dravel
