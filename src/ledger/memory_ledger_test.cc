#include "ledger/memory_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/path_rules.h"
#include "pipeline/rule_plan.h"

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

// A listing that misses a file for a moment (a share remounting) forgets
// nothing: the record goes once listings kept missing it for the grace.
TEST(MemoryLedger, PruneKeepsAMissingFileForItsGrace) {
  using std::chrono::seconds;
  MemoryLedger m;
  for (const char* p : {"/in/a", "/in/b", "/in/c"}) m.load(p, recordOf(0, {1}));
  const PruneGrace grace = PruneGrace::ofSeconds(60);
  const auto t = steady_clock::now();
  struct Listing {
    int atSeconds;
    ListedNames present;
    std::vector<std::string> removed;
  } const listings[] = {
      {0, {"a"}, {}},           // b and c missed once
      {30, {"a", "b"}, {}},     // b back: its grace starts anew when it goes
      {40, {"a"}, {}},          // c three times, but only 40 s
      {60, {"a"}, {"/in/c"}},   // c: three listings and 60 s
      {70, {"a"}, {}},          // b: three listings, 30 s
      {100, {"a"}, {"/in/b"}},  // b: 60 s since 40
      {200, {}, {}},            // a missed once
  };
  for (const Listing& l : listings) {
    ListedNames present = l.present;
    present.recorded = 0;
    EXPECT_EQ(pathsOf(m.pruneDirectoryChanges("/in", present, t + seconds(l.atSeconds), grace)),
              l.removed)
        << "at " << l.atSeconds << " s";
  }
  const auto prunedAt = [&](int atSeconds) {
    return pathsOf(m.pruneDirectoryChanges("/in", {"x"}, t + seconds(atSeconds), grace));
  };
  m.load("/in/d", recordOf(0, {1}));
  EXPECT_TRUE(prunedAt(300).empty());  // a twice, d once
  m.store("/in/d", recordOf(0, {1}));  // stored again: no longer missing
  m.load("/in/d", recordOf(0, {1}));   // and older than any listing
  EXPECT_EQ(prunedAt(400), std::vector<std::string>{"/in/a"});
  EXPECT_TRUE(prunedAt(450).empty());  // d twice since it was stored again
  EXPECT_EQ(prunedAt(460), std::vector<std::string>{"/in/d"});
  EXPECT_EQ(m.records(), 0u);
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

// Where the service names paths with backslashes, a listing of one of its
// directories finds that directory's records.
TEST(MemoryLedger, PrunesAndSettlesUnderTheNativeSeparator) {
  if (pathSeparator() != '\\') GTEST_SKIP() << "backslashes are names here";
  MemoryLedger m;
  m.load("C:\\in\\a", recordOf(0, {1}));
  m.load("C:\\in\\b", recordOf(0, {1}));
  m.load("C:\\top", recordOf(0, {1}));
  std::vector<DirEntry> listing{DirEntry{"a", DirEntry::Type::kRegular, 0, {}}};
  EXPECT_EQ(pathsOf(m.reconcileListingChanges("C:\\in", listing, steady_clock::now(), 0,
                                              &ownsNothing, nullptr)),
            std::vector<std::string>{"C:\\in\\b"});
  EXPECT_EQ(pathsOf(m.pruneDirectoryChanges("C:\\", {}, steady_clock::now())),
            std::vector<std::string>{"C:\\top"});
  EXPECT_EQ(m.paths(), std::vector<std::string>{"C:\\in\\a"});
}

// The scan's one call per listing prunes what pruneDirectory would and tells
// which listed files need no worker, read from the packed records.
TEST(MemoryLedger, ReconcileListingPrunesAndTellsWhatOwesNothing) {
  FileIdentity id;
  id.dev = 1;
  id.ino = 2;
  id.size = 3;
  id.mtimeNs = id.ctimeNs = 1'000'000'000;
  const WallTime settledAt{std::chrono::seconds(5)};
  auto handled = [&](std::int32_t group) {
    LedgerRecord r = recordOf(group, {1, 2});
    for (RuleState& s : r.rules) s.deliveredAt = settledAt;
    r.identity = id;
    r.takenAt = settledAt;
    return r;
  };
  struct Case {
    const char* name;
    std::optional<LedgerRecord> record;
    bool owesNothing;
    DirEntry::Type type = DirEntry::Type::kRegular;
  };
  LedgerRecord owed = handled(0), cleared = handled(0), fresh = handled(0), moved = handled(0),
               unhandled = handled(0), unread = handled(0);
  owed.rules[1].failures = 1;
  cleared.rules[0].deliveredAt = {};
  fresh.takenAt = WallTime(std::chrono::nanoseconds(id.ctimeNs + 500'000'000));
  moved.identity.ino = 9;
  unhandled.handled = false;
  unread.hash.clear();
  const std::vector<Case> cases = {
      {"a-done", handled(0), true},
      {"b-other-group", handled(7), true},
      {"c-owed", owed, false},
      {"d-cleared", cleared, false},
      {"e-taken-too-soon", fresh, false},
      {"f-another-file", moved, false},
      {"g-unhandled", unhandled, false},
      {"h-unread", unread, false},
      {"i-no-record", std::nullopt, false},
      {"j-now-a-directory", handled(0), false, DirEntry::Type::kDirectory},
  };
  MemoryLedger m;
  m.store("/in/stale", handled(0));
  std::vector<DirEntry> listing;
  for (const Case& c : cases) {
    if (c.record) m.store(std::string("/in/") + c.name, *c.record);
    DirEntry e;
    e.name = c.name;
    e.type = c.type;
    e.identity = id;
    listing.push_back(e);
  }
  const auto listedAt = steady_clock::now();
  m.store("/in/late", handled(0));

  std::vector<char> settled;
  const auto removed =
      m.reconcileListingChanges("/in", listing, listedAt, 0, &ownsNothing, &settled);

  EXPECT_EQ(pathsOf(removed), std::vector<std::string>{"/in/stale"});
  EXPECT_TRUE(m.lookup("/in/late"));
  ASSERT_EQ(settled.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(settled[i] != 0, cases[i].owesNothing) << cases[i].name;
    if (cases[i].record && cases[i].type == DirEntry::Type::kRegular) {
      // The same answer as from the whole record.
      EXPECT_EQ(ownsNothing(*cases[i].record, id, 0), cases[i].owesNothing) << cases[i].name;
    }
  }
  // With every record listed nothing is pruned, and no answers are asked for.
  listing.push_back(DirEntry{"late", DirEntry::Type::kRegular, 0, id});
  EXPECT_TRUE(
      m.reconcileListingChanges("/in", listing, steady_clock::now(), 0, &ownsNothing, nullptr)
          .empty());
}

TEST(MemoryLedger, RetainDropsMissingGroupsAndRules) {
  MemoryLedger m;
  m.store("/a", recordOf(0, {1, 2, 3}, 3));  // rule 2 goes
  m.store("/b", recordOf(1, {1}, 1));        // group 1 goes
  m.store("/c", recordOf(0, {1, 3}, 1));     // unchanged
  ASSERT_EQ(m.owed(), 5u);

  const auto changes =
      m.retainChanges([](std::int32_t group, std::int64_t key) { return group == 0 && key != 2; });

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

// The usual record, one rule that delivered under the file's own name and
// owes nothing, is held in a shorter form than others: every shape on either
// side of that line comes back as stored, also after being replaced by one
// of the other form.
TEST(MemoryLedger, OneRuleRecordsComeBackExactly) {
  auto oneRule = [](const char* target, std::int64_t deliveredNs, std::int32_t failures) {
    LedgerRecord r = recordOf(2, {}, 0);
    r.identity = FileIdentity{1, 2, 3, 4, 5};
    RuleState& s = r.ruleFor(-7);
    s.target = target;
    s.deliveredAt = WallTime(std::chrono::nanoseconds(deliveredNs));
    s.failures = failures;
    if (failures > 0) s.nextRetry = WallTime(std::chrono::nanoseconds(99));
    return r;
  };
  const LedgerRecord shapes[] = {
      oneRule("/out/2026/f", 123, 0),      // under its own name
      oneRule("", 123, 0),                 // no target
      oneRule("/out/2026/", 123, 0),       // a directory's name alone
      oneRule("/out/2026/other", 123, 0),  // under another name
      oneRule("f", 123, 0),                // a command's text
      oneRule("/out/2026/f", 0, 0),        // cleared
      oneRule("/out/2026/f", 123, 1),      // owed
      recordOf(1, {3, 4}, 1),
      recordOf(1, {}, 0),
  };
  MemoryLedger m;
  for (const LedgerRecord& first : shapes) {
    for (const LedgerRecord& second : shapes) {
      m.store("/in/f", first);
      ASSERT_EQ(*m.lookup("/in/f"), first);
      m.store("/in/f", second);
      ASSERT_EQ(*m.lookup("/in/f"), second);
      EXPECT_EQ(m.owed(), static_cast<std::size_t>(
                              std::count_if(second.rules.begin(), second.rules.end(),
                                            [](const RuleState& s) { return s.owed(); })));
      std::vector<DirEntry> listing{DirEntry{"f", DirEntry::Type::kRegular, 0, second.identity}};
      std::vector<char> settled;
      m.reconcileListing("/in", listing, steady_clock::now(), second.group, &ownsNothing, &settled);
      EXPECT_EQ(settled[0] != 0, ownsNothing(second, second.identity, second.group));
    }
  }
  // Retaining the held rule or dropping it.
  m.store("/in/g", shapes[0]);
  m.retain([](std::int32_t, std::int64_t key) { return key != 3; });
  EXPECT_EQ(*m.lookup("/in/g"), shapes[0]);
  m.retain([](std::int32_t, std::int64_t key) { return key != -7; });
  EXPECT_TRUE(m.lookup("/in/g")->rules.empty());
}

// A directory's table under a long run of random stores, replacements,
// erasures and prunes (names of every length, so the index and the name
// arena grow, shrink and move records) against a plain map of the same.
TEST(MemoryLedger, LargeDirectoriesMatchAPlainMapUnderChurn) {
  std::mt19937 random(20261217);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    names.push_back("n" + std::to_string(i) + std::string(pick(4) == 0 ? 150 : pick(12), 'x'));
  }
  auto recordFor = [&](const std::string& name) {
    LedgerRecord r = recordOf(static_cast<std::int32_t>(pick(3)), {}, 0);
    r.identity.ino = random();
    switch (pick(4)) {
      case 0:
        r.ruleFor(1).target = "/out/" + name;
        break;
      case 1:
        r.ruleFor(1).failures = 1;
        break;
      case 2:
        r.ruleFor(1).target = "/out/" + name;
        r.ruleFor(2).target = "echo";
        break;
      default:
        break;
    }
    if (!r.rules.empty()) r.rules[0].deliveredAt = WallTime(std::chrono::seconds(9));
    return r;
  };
  MemoryLedger m;
  std::map<std::string, LedgerRecord> want;
  auto check = [&] {
    ASSERT_EQ(m.records(), want.size());
    std::size_t owed = 0;
    std::vector<std::string> paths;
    for (const auto& [path, record] : want) {
      auto got = m.lookup(path);
      ASSERT_TRUE(got) << path;
      ASSERT_EQ(*got, record) << path;
      for (const RuleState& s : record.rules) owed += s.owed();
      paths.push_back(path);
    }
    EXPECT_EQ(m.owed(), owed);
    EXPECT_EQ(m.paths(), paths);
  };
  for (int op = 0; op < 40000; ++op) {
    const std::string& name = names[pick(names.size())];
    const std::string dir = pick(10) == 0 ? "/small/" : "/big/";
    const std::string path = dir + name;
    const std::size_t what = pick(100);
    if (what < 60) {
      LedgerRecord r = recordFor(name);
      m.load(path, r);  // loaded: older than any listing, so prunes are exact
      want[path] = r;
    } else if (what < 90) {
      m.erase(path);
      want.erase(path);
    } else if (what < 91) {
      // A listing that holds a random half of the names.
      std::set<std::string> present;
      ListedNames listed;
      for (const std::string& n : names) {
        if (pick(2) != 0) continue;
        present.insert(n);
        listed.add(n);
      }
      listed.seal();
      m.pruneDirectory(dir.substr(0, dir.size() - 1), listed, steady_clock::now());
      std::erase_if(want, [&](const auto& item) {
        return item.first.starts_with(dir) && !present.contains(item.first.substr(dir.size()));
      });
    }
    if (op % 4000 == 0) {
      ASSERT_NO_FATAL_FAILURE(check());
    }
    EXPECT_FALSE(m.lookup(dir + "never-" + name));
  }
  ASSERT_NO_FATAL_FAILURE(check());
}

}  // namespace
}  // namespace dravel
