/*
 * Checks the glob matcher and the kind names by themselves, then holds the in-memory and the
 * SQLite history to one contract, and ends with what a memory ledger reports as its history and as
 * records needing attention. Each parameterised test builds a list of events and hands it with
 * limits to its store's make function, which records them, copies out the counters and returns a
 * reader. The assertions see only that reader and the counters, so the same test body serves both
 * stores.
 */
#include "ledger/history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "ledger/history_match.h"
#include "ledger/ledger.h"

namespace dravel {
namespace {

using testutil::ScratchDir;

// Counts from the clock's epoch, so at(1000) lies decades back and survives only under a very long
// maxAge.
WallTime at(std::int64_t seconds) { return WallTime(std::chrono::seconds(seconds)); }

HistoryEvent event(HistoryKind kind, std::string path, WallTime when, std::int64_t rule = -1) {
  HistoryEvent e;
  e.kind = kind;
  e.path = std::move(path);
  e.at = when;
  e.rule = rule;
  e.group = 0;
  e.fingerprint = std::string(32, 'a');
  return e;
}

std::vector<std::string> pathsOf(const HistoryPage& page) {
  std::vector<std::string> out;
  for (const HistoryEvent& e : page.events) out.push_back(e.path);
  return out;
}

// In "/in/[]]x" the bracket right after the opening one is a member of the set, not its end.
// "/a*b*c" fits "/axxbyyc" with the stars taking "xx" and "yy"; without the last c no split fits,
// as a pattern must cover the whole text.
TEST(HistoryGlob, AgreesWithSqliteGlob) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"/in/*.txt", "/in/a.txt", true},
      {"/in/*.txt", "/in/sub/a.txt", true},  // '*' crosses '/'
      {"/in/*.txt", "/in/a.txt.part", false},
      {"/in/?.txt", "/in/ab.txt", false},
      {"/in/[ab].txt", "/in/b.txt", true},
      {"/in/[^ab].txt", "/in/b.txt", false},
      {"/in/[a-c]*", "/in/cat", true},
      {"/in/[a-c]*", "/in/dog", false},
      {"*", "", true},
      {"/IN/*", "/in/a", false},  // case matters
      {"/in/[]]x", "/in/]x", true},
      {"/in/[ab", "/in/a", false},  // an open set matches nothing
      {"/a*b*c", "/axxbyyc", true},
      {"/a*b*c", "/axxbyy", false},
  };
  for (const Case& c : cases) {
    // The pattern and text are streamed into the message because the loop would otherwise not show
    // which row failed.
    EXPECT_EQ(historyGlobMatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
  }
}

TEST(HistoryKinds, NamesGoBothWays) {
  // The kinds are walked by number from 1 to 11, so a kind numbered beyond that is covered only
  // once this bound is raised.
  for (int k = 1; k <= 11; ++k) {
    const auto kind = static_cast<HistoryKind>(k);
    const std::string_view name = historyKindName(kind);
    EXPECT_NE(name, "unknown");
    EXPECT_EQ(historyKindFromName(name), kind);
  }
  EXPECT_FALSE(historyKindFromName("bogus"));
}

// The same contract for the history in memory and the one in an SQLite
// ledger, reopened before it is read.
struct Store {
  // Becomes the last part of the test's name, so it must be unique among the stores and hold only
  // letters, digits and underscores.
  const char* name;
  // Records `events` into a history bounded by `limits` and gives a reader
  // of what it kept.
  std::function<std::unique_ptr<HistoryReader>(const ScratchDir&, HistoryLimits,
                                               const std::vector<HistoryEvent>&, HistoryCounters*)>
      make;
};

std::vector<Store> stores() {
  return {
      {"memory",
       [](const ScratchDir&, HistoryLimits limits, const std::vector<HistoryEvent>& events,
          HistoryCounters* counters) -> std::unique_ptr<HistoryReader> {
         // The counters are copied while the history is still held by its full type; returning it
         // moves ownership to the caller as a plain reader.
         std::unique_ptr<History> h = newMemoryHistory(limits);
         for (const HistoryEvent& e : events) h->record(e);
         *counters = h->counters();
         return h;
       }},
      {"sqlite",
       [](const ScratchDir& dir, HistoryLimits limits, const std::vector<HistoryEvent>& events,
          HistoryCounters* counters) -> std::unique_ptr<HistoryReader> {
         LedgerOpenOptions options;
         options.history = limits;
         {
           // The inner scope destroys the ledger before the reader opens the file, so the reader
           // can find only what reached the file.
           std::unique_ptr<Ledger> ledger;
           EXPECT_TRUE(openSqliteLedger(dir / "l.db", options, &ledger).ok());
           // In small batches, as a service writes them.
           for (std::size_t i = 0; i < events.size(); ++i) {
             ledger->history()->record(events[i]);
             // Flushes after the 500th event, the 1000th and so on: 701 events give one flush
             // here, at i = 499.
             if (i % 500 == 499) {
               EXPECT_TRUE(ledger->flush().ok());
             }
           }
           // Writes the tail that filled no batch, such as the last 201 of 701 events, before the
           // counters are read and the ledger goes.
           EXPECT_TRUE(ledger->flush().ok());
           *counters = ledger->history()->counters();
         }
         std::unique_ptr<HistoryReader> r;
         EXPECT_TRUE(openSqliteHistoryReader(dir / "l.db", &r).ok());
         return r;
       }},
  };
}

class HistoryStoreTest : public ::testing::TestWithParam<Store> {};

TEST_P(HistoryStoreTest, QueriesByPathGlobRuleTimeAndPages) {
  ScratchDir dir;
  std::vector<HistoryEvent> events;
  // One event a second from 1000 to 1699; file and rule together repeat every six events, which
  // the expected counts below rest on.
  for (int i = 0; i < 700; ++i) {
    events.push_back(event(HistoryKind::kDelivered, "/in/f" + std::to_string(i % 3) + ".txt",
                           at(1000 + i), i % 2));
  }
  // The newest event, the only one outside /in/ and the only one with the default rule -1, so it
  // can be told apart by path and by time.
  events.push_back(event(HistoryKind::kMovedAway, "/other/x.csv", at(2000)));
  events.back().target = "/archive/x.csv";
  HistoryCounters counters;
  // A hundred years, since the events are dated shortly after the epoch and a usual age limit
  // would drop them all.
  auto reader = GetParam().make(dir, HistoryLimits{.maxAge = std::chrono::hours(24 * 365 * 100)},
                                events, &counters);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(counters.events, 701u);

  HistoryPage page;
  HistoryQuery exact;
  exact.path = "/other/x.csv";
  ASSERT_TRUE(reader->query(exact, &page).ok());
  ASSERT_EQ(page.events.size(), 1u);
  EXPECT_EQ(page.events[0].kind, HistoryKind::kMovedAway);
  EXPECT_EQ(page.events[0].target, "/archive/x.csv");
  // A next of 0 means that no page follows; the paging loop below ends on the same value.
  EXPECT_EQ(page.next, 0);

  // One file's events of one rule by glob, in pages, oldest first.
  HistoryQuery q;
  q.path = "/in/f1*";
  q.glob = true;
  q.rule = 1;
  q.limit = 40;
  std::vector<std::int64_t> seen;
  do {
    ASSERT_TRUE(reader->query(q, &page).ok());
    for (const HistoryEvent& e : page.events) {
      EXPECT_EQ(e.path, "/in/f1.txt");
      EXPECT_EQ(e.rule, 1);
      seen.push_back(e.id);
    }
    // Each page continues from where the last one ended. With 117 matches and 40 to a page, a
    // single query could not return them all.
    q.after = page.next;
  } while (page.next != 0);
  // i % 3 == 1 and i % 2 == 1: i = 1, 7, 13, ... below 700.
  EXPECT_EQ(seen.size(), 117u);
  // The ids were gathered over all pages, so the order must hold across page borders too.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  // Eleven events lie from 1100 to 1110 with both ends counted; ten means that the range is half
  // open, so adjoining ranges share no event.
  HistoryQuery timed;
  timed.since = at(1100);
  timed.until = at(1110);
  ASSERT_TRUE(reader->query(timed, &page).ok());
  EXPECT_EQ(page.events.size(), 10u);

  HistoryQuery newest;
  newest.newestFirst = true;
  newest.limit = 1;
  ASSERT_TRUE(reader->query(newest, &page).ok());
  EXPECT_EQ(pathsOf(page), std::vector<std::string>{"/other/x.csv"});

  // f2 has 233 events (i = 2, 5, ... 698), more than one page holds, so the page comes back full
  // and next points onwards.
  HistoryPage timeline;
  ASSERT_TRUE(reader->timeline(historyFileId("/in/f2.txt"), 0, &timeline).ok());
  EXPECT_EQ(timeline.events.size(), kHistoryPageMax);
  EXPECT_NE(timeline.next, 0);

  HistoryFilePage files;
  HistoryQuery all;
  ASSERT_TRUE(reader->files(all, 0, &files).ok());
  ASSERT_EQ(files.files.size(), 4u);
  EXPECT_EQ(files.files[0].path, "/other/x.csv");  // the most recent first
  EXPECT_EQ(files.files[1].path, "/in/f0.txt");    // i = 699
  // i = 0, 3, ... 699 makes 234 events, one more than f1 and f2 have.
  EXPECT_EQ(files.files[1].events, 234u);
}

TEST_P(HistoryStoreTest, RetentionDropsTheOldestFirstAndStaysWithinItsSize) {
  ScratchDir dir;
  std::vector<HistoryEvent> events;
  std::uint64_t cost = 0;
  // All 3000 events share this one time, so age cannot choose between them and only the order of
  // recording says which is oldest.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(nowMoment().wall);
  for (int i = 0; i < 3000; ++i) {
    events.push_back(event(HistoryKind::kSeen, "/in/" + std::to_string(i), now));
    cost += historyEventBytes(events.back());
  }
  // Room for about a third of the events, so some 2000 must go and the first one kept should have
  // an index near 2000.
  const std::uint64_t limit = cost / 3;
  HistoryCounters counters;
  auto reader = GetParam().make(
      dir, HistoryLimits{.maxAge = std::chrono::hours(24), .maxBytes = limit}, events, &counters);
  ASSERT_NE(reader, nullptr);
  HistoryQuery oldest;
  oldest.limit = 1;
  HistoryPage page;
  ASSERT_TRUE(reader->query(oldest, &page).ok());
  ASSERT_EQ(page.events.size(), 1u);
  // Dropping the four characters of "/in/" leaves the event's index.
  const int first = std::stoi(page.events[0].path.substr(4));
  // About two thirds went, from the oldest; the newest stays.
  EXPECT_GT(first, 1800);
  EXPECT_LT(first, 2200);
  // Events are numbered from 0 in the order recorded, so if the first one kept is number n,
  // exactly n were dropped before it.
  EXPECT_EQ(counters.pruned, static_cast<std::uint64_t>(first));
  HistoryQuery newest;
  newest.newestFirst = true;
  newest.limit = 1;
  ASSERT_TRUE(reader->query(newest, &page).ok());
  EXPECT_EQ(page.events.at(0).path, "/in/2999");
  std::uint64_t kept = 0;
  // Adds up the cost of every event from the first one kept to the last, by the same measure that
  // set the limit.
  for (int i = first; i < 3000; ++i) kept += historyEventBytes(events[static_cast<std::size_t>(i)]);
  EXPECT_LE(kept, limit);
}

// With a limit of 48 hours the events aged 50 and 49 hours go and the present one stays.
TEST_P(HistoryStoreTest, RetentionDropsEventsPastTheirAge) {
  ScratchDir dir;
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(nowMoment().wall);
  std::vector<HistoryEvent> events = {
      event(HistoryKind::kSeen, "/in/old", now - std::chrono::hours(50)),
      event(HistoryKind::kSeen, "/in/older-but-later", now - std::chrono::hours(49)),
      event(HistoryKind::kSeen, "/in/new", now),
  };
  HistoryCounters counters;
  auto reader =
      GetParam().make(dir, HistoryLimits{.maxAge = std::chrono::hours(48)}, events, &counters);
  ASSERT_NE(reader, nullptr);
  HistoryPage page;
  // A default query sets no filter, so the page shows everything that was kept.
  ASSERT_TRUE(reader->query(HistoryQuery{}, &page).ok());
  EXPECT_EQ(pathsOf(page), std::vector<std::string>{"/in/new"});
  EXPECT_EQ(counters.pruned, 2u);
}

// Runs each HistoryStoreTest once per store; the generator puts the store's name in place of an
// index.
INSTANTIATE_TEST_SUITE_P(Stores, HistoryStoreTest, ::testing::ValuesIn(stores()),
                         [](const auto& param) { return std::string(param.param.name); });

// An empty maxAge is a zero age, which turns history off just as the overload without limits does;
// default limits leave it on.
TEST(HistoryLedger, AMemoryLedgerWithoutHistoryHasNone) {
  EXPECT_EQ(newMemoryLedger()->history(), nullptr);
  EXPECT_EQ(newMemoryLedger(HistoryLimits{.maxAge{}})->history(), nullptr);
  EXPECT_NE(newMemoryLedger(HistoryLimits{})->history(), nullptr);
}

// The first record has only a delivered rule, so nothing is owed and it must not be listed. The
// second adds rule 2 with two failures, which makes it owed; the third is listed for its
// quarantine source alone.
TEST(HistoryLedger, NeedingAttentionListsOwedClearedAndQuarantined) {
  auto ledger = newMemoryLedger();
  LedgerRecord done;
  done.hash = std::string(32, 'a');
  done.ruleFor(1).deliveredAt = at(5);
  ledger->store("/in/done", done);
  LedgerRecord failing = done;
  failing.ruleFor(2).failures = 2;
  failing.ruleFor(2).lastError = "boom";
  ledger->store("/in/failing", failing);
  LedgerRecord quarantined = done;
  quarantined.quarantinedFrom = "/in/bad";
  ledger->store("/q/bad", quarantined);
  auto found = ledger->needingAttention(100);
  std::vector<std::string> paths;
  for (const auto& a : found) paths.push_back(a.path);
  // The ledger promises no order, so the paths are sorted before they are compared.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/in/failing", "/q/bad"}));
  for (const auto& a : found) {
    if (a.path == "/in/failing") {
      EXPECT_EQ(a.record.rule(2)->lastError, "boom");
    }
  }
  // Two records qualify, so a limit of 1 must cut the answer short.
  EXPECT_EQ(ledger->needingAttention(1).size(), 1u);
}

}  // namespace
}  // namespace dravel
