// The fleet's shares and the claims taken ahead for a listing, against a
// real server (see pg_ledger_test.cc).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/path_rules.h"
#include "ledger/ledger.h"
#include "ledger/pg_claims.h"
#include "ledger/pg_connection.h"

namespace dravel {
namespace {

using Kind = ClaimBroker::Kind;

std::string testDatabase() {
  const char* conninfo = std::getenv("DRAVEL_TEST_PG");
  return conninfo == nullptr ? std::string() : std::string(conninfo);
}

std::string unique(const std::string& what) {
  return what + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

bool ownsNothingHere(const RecordHead&, const FileIdentity&, std::int32_t) { return false; }

std::vector<DirEntry> listing(int n) {
  std::vector<DirEntry> entries(n);
  for (int i = 0; i < n; ++i) {
    entries[i].name = "f" + std::to_string(i);
    entries[i].type = DirEntry::Type::kRegular;
    entries[i].size = 4096;
    entries[i].identity = FileIdentity{1, static_cast<std::uint64_t>(100 + i), 4096, 1, 1};
    entries[i].looked = true;
  }
  return entries;
}

std::string hashOf(int i) {
  std::string h = std::to_string(i);
  return std::string(32 - h.size(), '0') + h;
}

struct Instance {
  Instance(const std::string& conninfo, const std::string& name) {
    const Error e = openPostgresLedger(conninfo, FleetOptions{name, std::chrono::seconds(60)},
                                       LedgerOpenOptions{}, &opened);
    EXPECT_TRUE(e.ok()) << e.text();
  }
  ~Instance() {
    opened.ledger.reset();  // first: its last write consults the claims
    opened.claims.reset();
  }
  Ledger& ledger() { return *opened.ledger; }
  ClaimBroker& claims() { return *opened.claims; }
  std::uint64_t roundTrips() {
    return dynamic_cast<pg::FleetClaims&>(*opened.claims).roundTrips()->value();
  }
  OpenedLedger opened;
};

std::int64_t rows(const std::string& conninfo, const std::string& sql,
                  const std::vector<std::string>& params) {
  Counter trips;
  pg::Connection c(conninfo, &trips);
  EXPECT_TRUE(c.connect().ok());
  pg::Result r;
  const Error e = c.run(sql.c_str(), params, &r);
  EXPECT_TRUE(e.ok()) << e.text();
  return e.ok() ? r.integer(0, 0) : -1;
}

TEST(PostgresLedgerFleetTest, TwoInstancesDivideAListingAndClaimTheirSharesInAFewStatements) {
  const std::string conninfo = testDatabase();
  if (conninfo.empty()) GTEST_SKIP() << "DRAVEL_TEST_PG names no database";
  const std::string nameA = unique("share-a"), nameB = unique("share-b");
  Instance a(conninfo, nameA);
  Instance b(conninfo, nameB);
  const std::string dir = "/" + unique("share");
  const int n = 400;
  const std::vector<DirEntry> entries = listing(n);

  // Each instance settles the other's files and keeps its own; their views
  // of the members agree within a beat or so.
  std::vector<char> settledA, settledB;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    a.ledger().settleListed(dir, entries, 0, &ownsNothingHere, &settledA);
    b.ledger().settleListed(dir, entries, 0, &ownsNothingHere, &settledB);
    int kept = 0, keptA = 0;
    for (int i = 0; i < n; ++i) {
      kept += !settledA[i] + !settledB[i];
      keptA += !settledA[i];
    }
    if (kept == n && keptA > 0 && keptA < n) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the two never agreed on the members";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<int> mine;
  for (int i = 0; i < n; ++i) {
    EXPECT_NE(settledA[i], settledB[i]) << entries[i].name << " is kept by both or neither";
    if (!settledA[i]) mine.push_back(i);
  }
  EXPECT_GT(mine.size(), n / 4u);
  EXPECT_LT(mine.size(), 3 * n / 4u);

  // A file of its share the instance knows nothing of is not read from the
  // database: its claim tells.
  const std::string first = joinPath(dir, entries[mine[0]].name);
  const std::uint64_t before = a.roundTrips();
  EXPECT_FALSE(a.ledger().lookup(first));
  // Half of its files claimed: one statement for all of them (and perhaps
  // a look at the members), not one per file.
  const std::size_t asked = mine.size() / 2;
  for (std::size_t j = 0; j < asked; ++j) {
    const int i = mine[j];
    const std::string path = joinPath(dir, entries[i].name);
    EXPECT_EQ(a.claims().claim(path, 1, hashOf(i), entries[i].identity).kind, Kind::kGranted)
        << path;
  }
  EXPECT_LE(a.roundTrips() - before, 4u);
  // The other instance, claiming one of them on its own, is refused.
  const ClaimBroker::Claim other =
      b.claims().claim(first, 1, hashOf(mine[0]), entries[mine[0]].identity);
  EXPECT_EQ(other.kind, Kind::kHeld);
  EXPECT_EQ(other.holder, nameA);

  // Delivered, released without an outcome, or claimed ahead and never
  // asked for: the first is recorded, the second names the content its
  // claim was for, the third leaves no row.
  const WallTime now =
      std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  for (std::size_t j = 0; j < mine.size(); ++j) {
    const int i = mine[j];
    const std::string path = joinPath(dir, entries[i].name);
    if (j % 2 == 0 && j < asked) {
      LedgerRecord done;
      done.hash = hashOf(i);
      done.identity = entries[i].identity;
      done.takenAt = now;
      done.handled = true;
      RuleState& s = done.ruleFor(1);
      s.deliveredAt = now;
      s.target = "/out/" + entries[i].name;
      a.ledger().store(path, done);
    }
    a.claims().releaseClaims(path);
  }
  ASSERT_TRUE(a.ledger().flush().ok());
  // The directory's paths as the service writes them (a Windows backslash
  // is LIKE's escape, so it is doubled).
  std::string like;
  for (char c : joinPath(dir, "%")) {
    if (c == '\\') like += c;
    like += c;
  }
  EXPECT_EQ(
      rows(conninfo, "SELECT count(*) FROM dravel_rules WHERE path LIKE $1 AND holder IS NOT NULL",
           {like}),
      0);
  EXPECT_EQ(
      rows(conninfo,
           "SELECT count(*) FROM dravel_rules WHERE path LIKE $1 AND delivered_at_ns <> 0", {like}),
      static_cast<std::int64_t>((asked + 1) / 2));
  EXPECT_EQ(rows(conninfo,
                 "SELECT count(*) FROM dravel_rules WHERE path LIKE $1 AND delivered_at_ns = 0"
                 " AND hash <> ''",
                 {like}),
            static_cast<std::int64_t>(asked / 2));
  EXPECT_EQ(rows(conninfo, "SELECT count(*) FROM dravel_rules WHERE path LIKE $1", {like}),
            static_cast<std::int64_t>(asked));
}

TEST(PostgresLedgerFleetTest, AShareTakenOverIsClaimedByContentAndReadAgainWhenRefused) {
  const std::string conninfo = testDatabase();
  if (conninfo.empty()) GTEST_SKIP() << "DRAVEL_TEST_PG names no database";
  const std::string dir = "/" + unique("takeover");
  const std::vector<DirEntry> entries = listing(3);
  const std::string delivered = joinPath(dir, "f0"), changed = joinPath(dir, "f1"),
                    fresh = joinPath(dir, "f2");
  const WallTime now =
      std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  // The survivor runs already: it has not read what the other one records.
  Instance left(conninfo, unique("left"));
  {
    // An instance that delivered two files and left.
    Instance gone(conninfo, unique("gone"));
    for (int i : {0, 1}) {
      const std::string path = joinPath(dir, entries[i].name);
      ASSERT_EQ(gone.claims().claim(path, 1, hashOf(i), entries[i].identity).kind, Kind::kGranted);
      LedgerRecord done;
      done.hash = hashOf(i);
      done.identity = entries[i].identity;
      done.takenAt = now;
      done.handled = true;
      done.ruleFor(1).deliveredAt = now;
      gone.ledger().store(path, done);
      gone.claims().releaseClaims(path);
    }
    ASSERT_TRUE(gone.ledger().flush().ok());
  }
  std::vector<char> settled;
  // Its leaving is seen within the members' freshness.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    left.ledger().settleListed(dir, entries, 0, &ownsNothingHere, &settled);
    if (settled == std::vector<char>(3, 0)) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the survivor never took the share";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(left.ledger().lookup(delivered));
  EXPECT_EQ(left.claims().claim(delivered, 1, hashOf(0), entries[0].identity).kind, Kind::kDone);
  EXPECT_EQ(left.claims().claim(changed, 1, hashOf(7), entries[1].identity).kind, Kind::kGranted);
  EXPECT_EQ(left.claims().claim(fresh, 1, hashOf(2), entries[2].identity).kind, Kind::kGranted);
  // Refused: what the other instance recorded is read now.
  const std::optional<LedgerRecord> seen = left.ledger().lookup(delivered);
  ASSERT_TRUE(seen);
  ASSERT_NE(seen->rule(1), nullptr);
  EXPECT_NE(seen->rule(1)->deliveredAt, WallTime{});
  for (const std::string& p : {delivered, changed, fresh}) left.claims().releaseClaims(p);
  ASSERT_TRUE(left.ledger().flush().ok());
  // The changed file's row names its new content, with nothing delivered.
  EXPECT_EQ(rows(conninfo,
                 "SELECT count(*) FROM dravel_rules WHERE path = $1 AND hash = $2"
                 " AND delivered_at_ns = 0 AND holder IS NULL",
                 {changed, hashOf(7)}),
            1);
}

}  // namespace
}  // namespace dravel
