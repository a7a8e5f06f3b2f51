#include "ledger/memory_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace dravel {
namespace {

using std::chrono::steady_clock;

LedgerRecord recordOf(std::int32_t group, std::vector<std::int64_t> keys, int owedKeys = 0) {
  LedgerRecord r;
  r.hash = "0123456789abcdef0123456789abcdef";
  r.handled = true;
  r.group = group;
  for (auto key : keys) {
    RuleState& s = r.ruleFor(key);
    if (owedKeys-- > 0) s.failures = 1;
  }
  return r;
}

std::vector<std::string> pathsOf(const std::vector<MemoryLedger::Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.path);
  return out;
}

TEST(MemoryLedger, RuleForKeepsRulesInKeyOrderAndAddsOnce) {
  LedgerRecord r;
  r.ruleFor(5).failures = 2;
  r.ruleFor(1);
  r.ruleFor(5).target = "/dst/a";
  ASSERT_EQ(r.rules.size(), 2u);
  EXPECT_EQ(r.rules[0].key, 1);
  EXPECT_EQ(r.rules[1].key, 5);
  EXPECT_EQ(r.rules[1].failures, 2);
  EXPECT_EQ(r.rules[1].target, "/dst/a");
  EXPECT_EQ(r.rule(3), nullptr);
  ASSERT_NE(r.rule(5), nullptr);
  EXPECT_TRUE(r.rule(5)->owed());
}

TEST(MemoryLedger, OwedFollowsStoreReplaceAndErase) {
  MemoryLedger m;
  m.store("/in/a", recordOf(0, {1, 2, 3}, 2));
  m.store("/in/b", recordOf(0, {1}, 1));
  EXPECT_EQ(m.owed(), 3u);
  m.store("/in/a", recordOf(0, {1, 2}, 0));  // replaced: nothing owed any more
  EXPECT_EQ(m.owed(), 1u);
  m.load("/in/b", recordOf(0, {1, 2}, 2));
  EXPECT_EQ(m.owed(), 2u);
  m.erase("/in/b");
  m.erase("/in/missing");
  EXPECT_EQ(m.owed(), 0u);
  EXPECT_EQ(m.records(), 1u);
  EXPECT_EQ(m.paths(), std::vector<std::string>{"/in/a"});
}

TEST(MemoryLedger, PruneRemovesOnlyAbsentFilesDirectlyInTheListedDirectory) {
  MemoryLedger m;
  for (const char* p : {"/src/a", "/src/b", "/src/c", "/src/sub/d", "/src-other/e", "/sr"}) {
    m.store(p, recordOf(0, {1}, 1));
  }
  const auto listedAt = steady_clock::now();
  m.store("/src/late", recordOf(0, {1}));  // appeared after the listing began

  const auto removed = m.pruneDirectoryChanges("/src", {"a", "c"}, listedAt);

  EXPECT_EQ(pathsOf(removed), std::vector<std::string>{"/src/b"});
  EXPECT_FALSE(removed[0].record.has_value());
  EXPECT_FALSE(m.lookup("/src/b"));
  for (const char* p : {"/src/a", "/src/c", "/src/sub/d", "/src-other/e", "/sr", "/src/late"}) {
    EXPECT_TRUE(m.lookup(p)) << p;
  }
  EXPECT_EQ(m.owed(), 5u);
}

TEST(MemoryLedger, PruneTreatsLoadedRecordsAsOldAndHandlesTheRoot) {
  MemoryLedger m;
  const auto before = steady_clock::now();
  m.load("/top", recordOf(0, {1}));
  m.load("/dir/kept", recordOf(0, {1}));
  m.store("/fresh", recordOf(0, {1}));

  // Loaded at start-up, so older than any listing even one begun earlier.
  EXPECT_EQ(pathsOf(m.pruneDirectoryChanges("/", {}, before)), std::vector<std::string>{"/top"});
  EXPECT_TRUE(m.lookup("/fresh"));
  EXPECT_TRUE(m.lookup("/dir/kept"));
}

TEST(MemoryLedger, RetainDropsMissingGroupsAndRules) {
  MemoryLedger m;
  m.store("/a", recordOf(0, {1, 2, 3}, 3));  // rule 2 goes
  m.store("/b", recordOf(1, {1}, 1));        // group 1 goes
  m.store("/c", recordOf(0, {1, 3}, 1));     // unchanged
  ASSERT_EQ(m.owed(), 5u);

  const auto changes = m.retainChanges([](std::int32_t group, std::int64_t key) {
    return group == 0 && key != 2;
  });

  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].path, "/a");
  ASSERT_TRUE(changes[0].record.has_value());
  EXPECT_EQ(changes[0].record->rules.size(), 2u);
  EXPECT_EQ(changes[0].record->rule(2), nullptr);
  EXPECT_EQ(changes[1].path, "/b");
  EXPECT_FALSE(changes[1].record.has_value());
  EXPECT_EQ(*m.lookup("/a"), *changes[0].record);
  EXPECT_FALSE(m.lookup("/b"));
  EXPECT_EQ(m.lookup("/c")->rules.size(), 2u);
  EXPECT_EQ(m.owed(), 3u);
}

TEST(MemoryLedger, GivesBackEveryRecordAsStored) {
  // Records are held packed (binary fingerprint, shared target directories,
  // the name left out where the target ends in it): each of these must come
  // back exactly, also after other records sharing its parts are gone.
  struct Case {
    const char* path;
    const char* hash;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"/in/a.txt", "0123456789abcdef0123456789abcdef", {"/out/2026/a.txt", "/out/2026/b.txt"}},
      {"/in/b", "", {"/out/", "", "b"}},
      {"/in/c", "0123456789ABCDEF0123456789ABCDEF", {"sftp://u@h:22/r/c", "cp /in/c /x && true"}},
      {"/in/d", "not a fingerprint", {"/out/2026/d"}},
      {"top", "ffffffffffffffffffffffffffffffff", {"top", "/top"}},
  };
  MemoryLedger m;
  std::vector<LedgerRecord> stored;
  for (const Case& c : cases) {
    LedgerRecord r = recordOf(3, {}, 0);
    r.hash = c.hash;
    r.identity = FileIdentity{7, 8, 9, -10, 11};
    r.takenAt = WallTime(std::chrono::nanoseconds(1234567890123456789));
    std::int64_t key = 1;
    for (const auto& t : c.targets) {
      RuleState& s = r.ruleFor(key++ * 1000000000000);
      s.target = t;
      s.deliveredAt = WallTime(std::chrono::nanoseconds(key));
      s.nextRetry = WallTime::min();
      s.failures = static_cast<std::int32_t>(key % 2);
    }
    m.store(c.path, r);
    stored.push_back(r);
  }
  m.erase("/in/a.txt");  // drops one use of the shared "/out/2026/"
  for (std::size_t i = 1; i < std::size(cases); ++i) {
    auto got = m.lookup(cases[i].path);
    ASSERT_TRUE(got) << cases[i].path;
    EXPECT_EQ(*got, stored[i]) << cases[i].path;
  }
  EXPECT_EQ(m.records(), std::size(cases) - 1);
}

}  // namespace
}  // namespace dravel
