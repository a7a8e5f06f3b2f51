// The same cases over every store a ledger can have: memory only, an SQLite
// file, and the fleet's PostgreSQL database (DRAVEL_TEST_PG names one; the
// cases skip without it). What a backend does beyond the contract is tested
// beside it (sqlite_ledger_posix_test.cc, pg_ledger_test.cc).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "ledger/claim_broker.h"
#include "ledger/ledger.h"
#include "pipeline/rule_plan.h"

namespace dravel {
namespace {

LedgerRecord sample(int i) {
  LedgerRecord r;
  r.hash = std::string(32, static_cast<char>('a' + i % 6));
  r.handled = true;
  r.identity = FileIdentity{7, 1000u + static_cast<std::uint64_t>(i), 4096 + i, 1700000000 + i,
                            1700000000 + i};
  r.takenAt = WallTime(std::chrono::seconds(1700000100 + i));
  r.group = i % 2;
  RuleState& s = r.ruleFor(1);
  s.deliveredAt = WallTime(std::chrono::seconds(1700000200 + i));
  s.target = "/out/f" + std::to_string(i);
  if (i % 3 == 0) {
    RuleState& owed = r.ruleFor(11);
    owed.failures = 2;
    owed.nextRetry = WallTime(std::chrono::seconds(1700000300 + i));
    owed.lastError = "Ошибка копирования файла /in/f" + std::to_string(i) + ": no space";
  }
  // The texts few records carry come back too.
  if (i % 5 == 0) r.quarantinedFrom = "/in/q" + std::to_string(i);
  return r;
}

// Each store's fixture: open() gives a ledger over the same store every
// time (the previous one closed first), root() a directory of this test's
// own (a shared database outlives the test).
class MemoryBackend {
 public:
  static constexpr bool kPersistent = false;
  static constexpr bool kRedeliveries = false;
  bool available(std::string*) { return true; }
  Ledger* open() {
    ledger_ = newMemoryLedger();
    return ledger_.get();
  }
  void close() { ledger_.reset(); }
  ClaimBroker* claims() { return solo_.get(); }
  std::string root() const { return "/in"; }
  Error requestRedelivery(Redelivery*) { return Error::msg("no requests here"); }

 private:
  std::unique_ptr<ClaimBroker> solo_ = newSoloClaimBroker();
  std::unique_ptr<Ledger> ledger_;
};

class SqliteBackend {
 public:
  static constexpr bool kPersistent = true;
  static constexpr bool kRedeliveries = true;
  bool available(std::string*) { return true; }
  Ledger* open() {
    ledger_.reset();
    const Error e = openSqliteLedger(path_, LedgerOpenOptions{}, &ledger_);
    EXPECT_TRUE(e.ok()) << e.text();
    return ledger_.get();
  }
  void close() { ledger_.reset(); }
  ClaimBroker* claims() { return solo_.get(); }
  std::string root() const { return "/in"; }
  Error requestRedelivery(Redelivery* r) { return requestSqliteRedelivery(path_, r); }

 private:
  std::unique_ptr<ClaimBroker> solo_ = newSoloClaimBroker();
  testutil::ScratchDir dir_{"dravel-contract"};
  std::string path_ = dir_ / "dravel.db";
  std::unique_ptr<Ledger> ledger_;
};

class PostgresBackend {
 public:
  static constexpr bool kPersistent = true;
  static constexpr bool kRedeliveries = false;
  bool available(std::string* why) {
    const char* conninfo = std::getenv("DRAVEL_TEST_PG");
    if (conninfo == nullptr || *conninfo == '\0') {
      *why = "DRAVEL_TEST_PG names no database";
      return false;
    }
    conninfo_ = conninfo;
    return true;
  }
  Ledger* open() {
    close();
    const FleetOptions fleet{"contract-" + std::to_string(::getpid()), std::chrono::seconds(60)};
    const Error e = openPostgresLedger(conninfo_, fleet, LedgerOpenOptions{}, &opened_);
    EXPECT_TRUE(e.ok()) << e.text();
    return opened_.ledger.get();
  }
  void close() {
    opened_.ledger.reset();  // first: its last write consults the claims
    opened_.claims.reset();
  }
  ClaimBroker* claims() { return opened_.claims.get(); }
  std::string root() const { return root_; }
  Error requestRedelivery(Redelivery*) { return Error::msg("no requests here"); }

 private:
  static std::string freshRoot() {
    static std::atomic<int> n{0};
    return "/contract/" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
           std::to_string(n++);
  }
  std::string conninfo_;
  std::string root_ = freshRoot();
  OpenedLedger opened_;
};

template <class Backend>
class LedgerContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!backend_.available(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override { backend_.close(); }

  std::string path(const std::string& name) const { return backend_.root() + "/" + name; }
  // As a worker stores an outcome: each rule claimed first, the claims let
  // go after, and the outcome written before the next item (a fleet grants
  // no claim on a path whose outcome is still queued).
  void put(Ledger* l, const std::string& name, const LedgerRecord& record) {
    ClaimBroker* claims = backend_.claims();
    for (const RuleState& s : record.rules) {
      EXPECT_EQ(claims->claim(path(name), s.key, record.hash, record.identity).kind,
                ClaimBroker::Kind::kGranted)
          << name << " rule " << s.key;
    }
    l->store(path(name), record);
    claims->releaseClaims(path(name));
    EXPECT_TRUE(l->flush().ok());
  }
  // Everything flushed, then the ledger closed and opened again over the
  // same store (for a store in memory only: the ledger as it is).
  Ledger* reopen(Ledger* l) {
    EXPECT_TRUE(l->flush().ok());
    if (!Backend::kPersistent) return l;
    return backend_.open();
  }

  Backend backend_;
};

using Backends = ::testing::Types<MemoryBackend, SqliteBackend, PostgresBackend>;
TYPED_TEST_SUITE(LedgerContractTest, Backends);

TYPED_TEST(LedgerContractTest, StoresReplacesErasesAndCounts) {
  Ledger* l = this->backend_.open();
  ASSERT_NE(l, nullptr);
  // A shared database may hold other tests' records: counts are compared
  // with those at the start.
  const std::size_t records = l->records();
  const std::size_t owed = l->owed();
  EXPECT_FALSE(l->lookup(this->path("f1")));
  this->put(l, "f1", sample(1));
  this->put(l, "f3", sample(3));  // owes rule 11
  EXPECT_EQ(l->lookup(this->path("f1")), sample(1));
  EXPECT_EQ(l->records(), records + 2);
  EXPECT_EQ(l->owed(), owed + 1);
  this->put(l, "f3", sample(4));  // replaced: owes nothing
  EXPECT_EQ(l->lookup(this->path("f3")), sample(4));
  EXPECT_EQ(l->owed(), owed);
  l->erase(this->path("f1"));
  l->erase(this->path("never-stored"));
  EXPECT_EQ(l->records(), records + 1);
  // A shared store is asked for a path memory lacks: once written, the
  // erase is what it answers.
  ASSERT_TRUE(l->flush().ok());
  EXPECT_FALSE(l->lookup(this->path("f1")));

  l = this->reopen(l);
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(l->lookup(this->path("f1")));
  EXPECT_EQ(l->lookup(this->path("f3")), sample(4));
}

TYPED_TEST(LedgerContractTest, EveryRecordComesBackAsStored) {
  Ledger* l = this->backend_.open();
  ASSERT_NE(l, nullptr);
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) this->put(l, "f" + std::to_string(i), sample(i));
  l = this->reopen(l);
  ASSERT_NE(l, nullptr);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(l->lookup(this->path("f" + std::to_string(i))), sample(i)) << i;
  }
}

TYPED_TEST(LedgerContractTest, PruneRemovesUnlistedRecordsStoredBeforeTheListing) {
  Ledger* l = this->backend_.open();
  ASSERT_NE(l, nullptr);
  for (const char* name : {"a", "b", "c"}) this->put(l, name, sample(2));
  this->put(l, "sub/x", sample(2));  // not directly in the directory
  ASSERT_TRUE(l->flush().ok());
  const auto listedAt = std::chrono::steady_clock::now();
  this->put(l, "d", sample(2));  // arrived after the listing began
  l->pruneDirectory(this->backend_.root(), ListedNames{"a"}, listedAt);
  ASSERT_TRUE(l->flush().ok());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "live" : "reopened");
    EXPECT_TRUE(l->lookup(this->path("a")));
    EXPECT_FALSE(l->lookup(this->path("b")));
    EXPECT_FALSE(l->lookup(this->path("c")));
    EXPECT_TRUE(l->lookup(this->path("d")));
    EXPECT_TRUE(l->lookup(this->path("sub/x")));
    l = this->reopen(l);
    ASSERT_NE(l, nullptr);
  }
}

TYPED_TEST(LedgerContractTest, RetainDropsTheRecordsOfRemovedGroupsAndRules) {
  Ledger* l = this->backend_.open();
  ASSERT_NE(l, nullptr);
  this->put(l, "f0", sample(0));  // group 0, owes rule 11
  this->put(l, "f1", sample(1));  // group 1
  this->put(l, "f2", sample(2));  // group 0
  EXPECT_GE(l->owed(), 1u);
  l->retain([](std::int32_t group, std::int64_t key) { return group == 0 && key != 11; });
  ASSERT_TRUE(l->flush().ok());
  EXPECT_FALSE(l->lookup(this->path("f1")));
  const std::optional<LedgerRecord> kept = l->lookup(this->path("f0"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rule(11), nullptr);
  ASSERT_NE(kept->rule(1), nullptr);
  EXPECT_EQ(l->owed(), 0u);  // only rule 11 ever owes here
  l = this->reopen(l);
  ASSERT_NE(l, nullptr);
  EXPECT_FALSE(l->lookup(this->path("f1")));
  EXPECT_EQ(l->lookup(this->path("f2")), sample(2));
}

// A test of the caller's own, to show the ledger asks it and nothing else.
bool inGroupSeven(const RecordHead& recorded, const FileIdentity&, std::int32_t) {
  return recorded.group == 7;
}

TYPED_TEST(LedgerContractTest, SettleListedAsksTheCallersTestOfEveryRecordedFile) {
  Ledger* l = this->backend_.open();
  ASSERT_NE(l, nullptr);
  LedgerRecord seven = sample(2);
  seven.group = 7;
  this->put(l, "seven", seven);
  this->put(l, "zero", sample(2));
  this->put(l, "dir", seven);  // listed as a directory: never settled
  std::vector<DirEntry> listed(4);
  const char* names[] = {"seven", "zero", "dir", "unrecorded"};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    listed[i].name = names[i];
    listed[i].type = i == 2 ? DirEntry::Type::kDirectory : DirEntry::Type::kRegular;
    listed[i].looked = false;  // taken to be as fingerprinted
  }
  std::vector<char> settled;
  EXPECT_EQ(l->settleListed(this->backend_.root(), listed, 0, &inGroupSeven, &settled), 3u);
  EXPECT_EQ(settled, (std::vector<char>{1, 0, 0, 0}));

  // The scan's own test: a file listed as it was fingerprinted (the
  // listing did not look at it) owes nothing for its own group.
  l->reconcileListing(this->backend_.root(), listed, std::chrono::steady_clock::now(), 0,
                      &ownsNothing, &settled);
  EXPECT_EQ(settled, (std::vector<char>{1, 1, 0, 0}));
}

TYPED_TEST(LedgerContractTest, RedeliveryRequestsReachTheServiceOnce) {
  Ledger* l = this->backend_.open();
  ASSERT_NE(l, nullptr);
  this->put(l, "f3", sample(3));
  this->put(l, "f4", sample(4));
  ASSERT_TRUE(l->flush().ok());
  EXPECT_TRUE(l->pendingRedeliveries().empty());
  if (!TypeParam::kRedeliveries) return;  // nobody else leaves requests in it

  Redelivery oneRule{0, this->path("f3"), 1, {}};
  Redelivery whole{0, this->path("f4"), std::nullopt, {}};
  ASSERT_TRUE(this->backend_.requestRedelivery(&oneRule).ok());
  ASSERT_TRUE(this->backend_.requestRedelivery(&whole).ok());
  const std::vector<Redelivery> pending = l->pendingRedeliveries();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, oneRule.id);
  for (const Redelivery& r : pending) l->applyRedelivery(r);
  EXPECT_TRUE(l->pendingRedeliveries().empty());  // applied, deletion still queued
  l = this->reopen(l);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->pendingRedeliveries().empty());
  const std::optional<LedgerRecord> f3 = l->lookup(this->path("f3"));
  ASSERT_TRUE(f3);
  ASSERT_NE(f3->rule(1), nullptr);
  EXPECT_TRUE(f3->rule(1)->cleared());
  EXPECT_FALSE(l->lookup(this->path("f4")));
}

}  // namespace
}  // namespace dravel

namespace dravel {
namespace {

TYPED_TEST(LedgerContractTest, ACommandsIntentLastsUntilItsRulesOutcome) {
  Ledger* l = this->backend_.open();
  ASSERT_NE(l, nullptr);
  CommandIntent running;
  running.rule = 2;
  running.since = WallTime(std::chrono::seconds(1700000500));
  running.hash = sample(0).hash;
  CommandIntent held = running;
  held.held = true;
  // A file seen for the first time has no record while its command runs.
  ASSERT_TRUE(l->recordIntent(this->path("new"), running).ok());
  this->put(l, "held", sample(1));
  ASSERT_TRUE(l->recordIntent(this->path("held"), held).ok());
  this->put(l, "gone", sample(2));
  ASSERT_TRUE(l->recordIntent(this->path("gone"), running).ok());
  this->put(l, "other", sample(3));
  ASSERT_TRUE(l->recordIntent(this->path("other"), running).ok());
  // The one intent of a rule is replaced; its process group, noted once the
  // command runs, is kept with it.
  CommandIntent later = running;
  later.since += std::chrono::seconds(5);
  ASSERT_TRUE(l->recordIntent(this->path("other"), later).ok());
  later.group = ProcessMark{4321, 987654, "boot-of-this-test"};
  l->noteIntent(this->path("other"), later);
  ASSERT_TRUE(l->flush().ok());

  l = this->reopen(l);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->intents(this->path("new")), std::vector<CommandIntent>{running});
  EXPECT_EQ(l->intents(this->path("held")), std::vector<CommandIntent>{held});
  EXPECT_EQ(l->intents(this->path("other")), std::vector<CommandIntent>{later});

  // The rule's outcome ends it; another rule's does not; a held one stays
  // through outcomes; a record that goes takes it along.
  LedgerRecord done = sample(0);
  done.ruleFor(2).deliveredAt = WallTime(std::chrono::seconds(1700000600));
  this->put(l, "new", done);
  // New contents: a fleet grants no claim of a rule that delivered this one.
  LedgerRecord otherRule = sample(3);
  otherRule.hash = sample(4).hash;
  this->put(l, "other", otherRule);
  LedgerRecord deferred = sample(1);
  deferred.hash = sample(2).hash;
  deferred.ruleFor(2).failures = 1;
  this->put(l, "held", deferred);
  l->erase(this->path("gone"));
  ASSERT_TRUE(l->flush().ok());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "live" : "reopened");
    EXPECT_TRUE(l->intents(this->path("new")).empty());
    EXPECT_TRUE(l->intents(this->path("gone")).empty());
    EXPECT_EQ(l->intents(this->path("other")), std::vector<CommandIntent>{later});
    EXPECT_EQ(l->intents(this->path("held")), std::vector<CommandIntent>{held});
    l = this->reopen(l);
    ASSERT_NE(l, nullptr);
  }
  if (!TypeParam::kRedeliveries) return;

  // Only an operator's redelivery of the rule releases a held command.
  Redelivery request{0, this->path("held"), 2, {}};
  ASSERT_TRUE(this->backend_.requestRedelivery(&request).ok());
  for (const Redelivery& r : l->pendingRedeliveries()) l->applyRedelivery(r);
  EXPECT_TRUE(l->intents(this->path("held")).empty());
  l = this->reopen(l);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->intents(this->path("held")).empty());
}

}  // namespace
}  // namespace dravel
