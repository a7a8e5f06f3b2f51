#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/test_support.h"
#include "ledger/history.h"
#include "ledger/ledger.h"

namespace dravel {
namespace {

using testutil::ScratchDir;

// What the history's table and index take in the file, from SQLite's own
// page accounting (dbstat); where the library is built without it, the
// pages in use of the whole file, which here holds little else.
std::int64_t historyDiskBytes(const std::string& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto single = [db](const char* sql) -> std::optional<std::int64_t> {
    sqlite3_stmt* s = nullptr;
    std::optional<std::int64_t> out;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      out = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return out;
  };
  std::optional<std::int64_t> bytes =
      single("SELECT sum(pgsize) FROM dbstat WHERE name IN ('history', 'history_file')");
  if (!bytes) {
    const auto pages = single("PRAGMA page_count");
    const auto unused = single("PRAGMA freelist_count");
    const auto size = single("PRAGMA page_size");
    EXPECT_TRUE(pages && unused && size);
    bytes = (pages.value_or(0) - unused.value_or(0)) * size.value_or(0);
  }
  sqlite3_close(db);
  return *bytes;
}

TEST(HistoryRetention, StaysWithinItsSizeUnder200000EventsOldestFirst) {
  ScratchDir dir;
  const std::string file = dir / "l.db";
  constexpr std::uint64_t kLimit = 8 << 20;
  constexpr int kEvents = 200000;
  LedgerOpenOptions options;
  options.history = HistoryLimits{.maxAge = std::chrono::hours(24), .maxBytes = kLimit};
  const WallTime now = nowMoment().wall;
  HistoryCounters counters;
  {
    std::unique_ptr<Ledger> ledger;
    ASSERT_TRUE(openSqliteLedger(file, options, &ledger).ok());
    History* h = ledger->history();
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < kEvents; ++i) {
      HistoryEvent e;
      e.kind = i % 2 == 0 ? HistoryKind::kSeen : HistoryKind::kDelivered;
      e.path = "/srv/partners/acme/in/invoice-" + std::to_string(i) + ".xml";
      e.fingerprint = std::string(32, 'c');
      e.at = now;
      e.group = 0;
      e.rule = i % 2 == 0 ? -1 : 1;
      if (i % 2 == 1) e.target = "/srv/archive/acme/2027/invoice-" + std::to_string(i) + ".xml";
      e.bytes = 4096;
      h->record(std::move(e));
      // As a service writes them: a batch every few hundred events.
      if (i % 500 == 499) {
        ASSERT_TRUE(ledger->flush().ok());
      }
    }
    ASSERT_TRUE(ledger->flush().ok());
    counters = h->counters();
    EXPECT_LE(h->bytesUsed(), kLimit);
  }
  const std::int64_t disk = historyDiskBytes(file);
  std::printf("history: %d events recorded, %llu pruned, %lld bytes on disk (limit %llu)\n",
              kEvents, static_cast<unsigned long long>(counters.pruned),
              static_cast<long long>(disk), static_cast<unsigned long long>(kLimit));
  EXPECT_EQ(counters.events, static_cast<std::uint64_t>(kEvents));
  EXPECT_GT(counters.pruned, 0u);
  EXPECT_LE(disk, static_cast<std::int64_t>(kLimit));
  // More than half the limit in use: retention does not cut far too much.
  EXPECT_GT(disk, static_cast<std::int64_t>(kLimit / 2));

  std::unique_ptr<HistoryReader> reader;
  ASSERT_TRUE(openSqliteHistoryReader(file, &reader).ok());
  HistoryQuery oldest;
  oldest.limit = 1;
  HistoryPage page;
  ASSERT_TRUE(reader->query(oldest, &page).ok());
  ASSERT_EQ(page.events.size(), 1u);
  // The oldest went first: what is left is the newest, unbroken.
  EXPECT_EQ(page.events[0].id, static_cast<std::int64_t>(counters.pruned) + 1);
  EXPECT_EQ(page.events[0].path,
            "/srv/partners/acme/in/invoice-" + std::to_string(counters.pruned) + ".xml");
  HistoryQuery newest;
  newest.newestFirst = true;
  newest.limit = 1;
  ASSERT_TRUE(reader->query(newest, &page).ok());
  EXPECT_EQ(page.events.at(0).path,
            "/srv/partners/acme/in/invoice-" + std::to_string(kEvents - 1) + ".xml");
}

}  // namespace
}  // namespace dravel
