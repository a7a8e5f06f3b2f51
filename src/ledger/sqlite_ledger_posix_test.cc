#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "ledger/ledger.h"
#include "ledger/memory_ledger.h"
#include "ledger/sqlite_schema.h"
#include "logging/error_history.h"
#include "logging/log_test_util.h"
#include "metrics/health.h"
#include "metrics/service_metrics.h"
#include "pipeline/rule_plan.h"

// POSIX leaves it to the program to declare this; the crash test copies it for its child process.
extern char** environ;

namespace dravel {
namespace {

using testutil::readFile;
using testutil::ScratchDir;
using testutil::writeFile;

// A record with every field set, distinct per `i`.
LedgerRecord sample(int i) {
  // For i = 7: the hash is 32 times 'b', handled is false, the group is 1 and there are three
  // rules. Rules 1 and 21 are delivered, rule 11 has 1 + 7 = 8 failures and retries at second
  // 1700000010.
  LedgerRecord r;
  r.hash = std::string(32, static_cast<char>('a' + i % 6));
  r.handled = i % 2 == 0;
  // Above INT64_MAX, as st_dev can be: stored with the same bits.
  r.identity.dev = 0xfffffffffffffff0ull + static_cast<std::uint64_t>(i % 8);
  r.identity.ino = 1000000u + static_cast<std::uint64_t>(i);
  r.identity.size = 4096 + i;
  // The last digits are not zero, so a loss of nanosecond precision on the way to the file and
  // back would show.
  r.identity.mtimeNs = 1700000000123456789 + i;
  r.identity.ctimeNs = -5 - i;  // before the epoch
  r.takenAt = WallTime(std::chrono::nanoseconds(1700000001000000007 + i));
  r.group = i % 3;
  // When i is a multiple of 4 the record has no rules at all, a case that has to survive storage
  // too.
  for (int k = 0; k < i % 4; ++k) {
    RuleState& s = r.ruleFor(k * 10 + 1);
    if (k % 2 == 0) {
      s.deliveredAt = WallTime(std::chrono::nanoseconds(1700000002000000000 + k));
      s.target = "sftp://user@server:22/in/file-" + std::to_string(i);
    } else {
      s.failures = k + i;
      s.nextRetry = k == 3 ? WallTime::min() : WallTime(std::chrono::seconds(1700000003 + i));
    }
  }
  return r;
}

std::string pathOf(int i) {
  return "/srv/in/dir" + std::to_string(i % 7) + "/f" + std::to_string(i);
}

std::unique_ptr<Ledger> openOrFail(const std::string& path, const LedgerOpenOptions& options = {}) {
  std::unique_ptr<Ledger> l;
  const Error e = openSqliteLedger(path, options, &l);
  EXPECT_TRUE(e.ok()) << e.text();
  return l;
}

// Every record of `want` is in `got`, and nothing else.
void expectSame(const MemoryLedger& want, const Ledger& got) {
  // Equal counts rule out extra records in `got`; the loop below then needs to look only for
  // missing or different ones.
  EXPECT_EQ(got.records(), want.records());
  EXPECT_EQ(got.owed(), want.owed());
  for (const auto& p : want.paths()) {
    const auto r = got.lookup(p);
    ASSERT_TRUE(r.has_value()) << p;
    EXPECT_EQ(*r, *want.lookup(p)) << p;
  }
}

// Sorted because a directory iterator gives names in no particular order, and the results are
// compared as whole vectors.
std::vector<std::string> dirListing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool errorHistoryHas(const std::string& part) {
  for (const auto& item : errorHistory.Get()) {
    if (item.Msg.find(part) != std::string::npos) return true;
  }
  return false;
}

class SqliteLedgerTest : public ::testing::Test {
 protected:
  // Must be declared before path_, whose initializer uses it. The ledgers are locals of the test
  // bodies, so they close before this member is destroyed.
  ScratchDir dir_{"dravel-ledger"};
  std::string path_ = dir_ / "dravel.db";
};

TEST_F(SqliteLedgerTest, EveryChangeSurvivesCloseAndReopen) {
  MemoryLedger want;  // the same operations in memory only
  const auto beforeAll = std::chrono::steady_clock::now();
  auto firstRun = [](Ledger& l) {
    for (int i = 0; i < 40; ++i) l.store(pathOf(i), sample(i));
    // Bytes that are not UTF-8 are kept as they are.
    l.store("/srv/in/\xff\xfe name", sample(3));
    l.erase(pathOf(5));
    l.erase("/srv/never/stored");
    l.store(pathOf(6), sample(106));  // replaced, with other rules
  };
  auto secondRun = [](Ledger& l, std::chrono::steady_clock::time_point listedAt) {
    l.pruneDirectory("/srv/in/dir0", {"f14", "f28"}, listedAt);
    // The scan's form of the same: prunes dir1 but for f1 and a directory.
    std::vector<DirEntry> listed(2);
    listed[0].name = "f1";
    listed[0].type = DirEntry::Type::kRegular;
    listed[1].name = "f8";
    listed[1].type = DirEntry::Type::kDirectory;
    std::vector<char> settled;
    l.reconcileListing("/srv/in/dir1", listed, listedAt, 0, &ownsNothing, &settled);
    l.retain([](std::int32_t group, std::int64_t key) { return group != 2 && key != 11; });
    l.store(pathOf(100), sample(100));
  };
  {
    std::unique_ptr<Ledger> l = openOrFail(path_);
    ASSERT_TRUE(l);
    firstRun(*l);
    ASSERT_TRUE(l->flush().ok());
  }
  firstRun(want);
  {
    std::unique_ptr<Ledger> l = openOrFail(path_);
    ASSERT_TRUE(l);
    // Records read at the start count as older than any listing, even one
    // that began before they were first stored.
    secondRun(*l, beforeAll);
    // No flush: closing writes what is queued.
  }
  secondRun(want, std::chrono::steady_clock::now());
  std::unique_ptr<Ledger> reopened = openOrFail(path_);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->lookup(pathOf(5)));
  EXPECT_FALSE(reopened->lookup(pathOf(0)));  // pruned
  EXPECT_TRUE(reopened->lookup(pathOf(28)));  // present, group 1
  EXPECT_TRUE(reopened->lookup("/srv/in/\xff\xfe name"));
  EXPECT_LT(want.records(), 41u);
  expectSame(want, *reopened);
}

TEST_F(SqliteLedgerTest, MissingOrEmptyFileBecomesANewLedger) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty file" : "missing file");
    std::filesystem::remove(path_);
    if (empty) writeFile(path_, "");
    {
      // The inner scope closes the ledger without a flush, so the record has to reach the file
      // through the destructor.
      std::unique_ptr<Ledger> l = openOrFail(path_);
      ASSERT_TRUE(l);
      EXPECT_EQ(l->records(), 0u);
      l->store("/a", sample(1));
    }
    const std::string bytes = readFile(path_);
    // An SQLite header is 100 bytes long. Stopping here on a shorter file keeps the substr at
    // offset 68 below from throwing.
    ASSERT_GE(bytes.size(), 100u);
    // The explicit length of 16 keeps the terminating NUL, which is part of the SQLite signature.
    EXPECT_EQ(bytes.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
    EXPECT_EQ(bytes.substr(68, 4), "DRVL");  // the application id
    // The temporary ledger is destroyed at the end of this statement, so the directory listing
    // below sees the state after a second close.
    EXPECT_EQ(openOrFail(path_)->records(), 1u);
    // Closed cleanly: no journal left beside it.
    EXPECT_EQ(dirListing(dir_.path()), std::vector<std::string>{"dravel.db"});
  }
}

TEST_F(SqliteLedgerTest, MissingDirectoryIsNamed) {
  std::unique_ptr<Ledger> l;
  const Error e = openSqliteLedger(dir_ / "no/such/dravel.db", LedgerOpenOptions{}, &l);
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.text(), "open ledger " + dir_ / "no/such/dravel.db" + ": directory " +
                          dir_ / "no/such" + " does not exist");
  EXPECT_FALSE(l);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
}

// Runs SQL on a database file directly, as another program would.
void sqlOn(const std::string& path, const std::string& sql) {
  // Closing the last connection to a WAL database also moves the log into the main file, so
  // callers find the complete database at `path` when this returns.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  sqlite3_free(err);
  sqlite3_close(db);
}

void makeLedger(const std::string& path, int records) {
  // No flush is needed: the ledger closes on return and writes what is queued, so callers may
  // alter the file straight afterwards.
  std::unique_ptr<Ledger> l = openOrFail(path);
  ASSERT_TRUE(l);
  for (int i = 0; i < records; ++i) l->store(pathOf(i), sample(i));
}

TEST_F(SqliteLedgerTest, FileThatIsNotAUsableLedgerIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"text file", [](const std::string& p) { writeFile(p, "paths:\n  - /srv/in\n"); },
       "not a ledger (not an SQLite database)"},
      {"short binary file", [](const std::string& p) { writeFile(p, std::string("SQLite", 6)); },
       "not a ledger (not an SQLite database)"},
      {"SQLite database of another program",
       [](const std::string& p) { sqlOn(p, "CREATE TABLE notes(x); INSERT INTO notes VALUES(1)"); },
       "not a ledger (an SQLite database of another program)"},
      {"another program's id",
       [](const std::string& p) { sqlOn(p, "PRAGMA application_id=7; CREATE TABLE t(x)"); },
       "not a ledger (an SQLite database of another program)"},
      {"another program's WAL database",
       [](const std::string& p) { sqlOn(p, "PRAGMA journal_mode=WAL; CREATE TABLE t(x)"); },
       "not a ledger (an SQLite database of another program)"},
      {"newer schema",
       [](const std::string& p) {
         makeLedger(p, 3);
         sqlOn(p, "PRAGMA user_version=99");
       },
       "written by a newer version of dravel (schema version 99, this version knows up to " +
           std::to_string(sqlite::kSchemaVersion) + ")"},
      {"truncated ledger",
       [](const std::string& p) {
         makeLedger(p, 3000);
         ASSERT_EQ(::truncate(p.c_str(), std::filesystem::file_size(p) / 2), 0);
       },
       "database disk image is malformed"},
      {"overwritten pages",
       [](const std::string& p) {
         makeLedger(p, 3000);
         std::string bytes = readFile(p);
         for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 3 * 4096; ++i) {
           bytes[i] = static_cast<char>(i * 7);
         }
         writeFile(p, bytes);
       },
       "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    c.make(path_);
    const std::string before = readFile(path_);
    const auto listing = dirListing(dir_.path());

    std::unique_ptr<Ledger> l;
    const Error e = openSqliteLedger(path_, LedgerOpenOptions{}, &l);

    EXPECT_FALSE(e.ok());
    EXPECT_FALSE(l);
    EXPECT_NE(e.text().find(path_), std::string::npos) << e.text();
    EXPECT_NE(e.text().find(c.reason), std::string::npos) << e.text();
    EXPECT_TRUE(readFile(path_) == before);
    EXPECT_EQ(dirListing(dir_.path()), listing);
  }
}

// A ledger as the first release wrote it: read as it is, given the requests
// table by the first redelivery request; the requests go to the service and,
// once applied, leave the file with the change they made.
TEST_F(SqliteLedgerTest, RedeliveryRequestsOnAFileOfTheFirstSchema) {
  // Schema version 1 with the ledger's own application id and no requests table. /in/a has two
  // delivered rules and /in/b has none, which lets the test tell a request for one rule from a
  // request for a whole file.
  sqlOn(path_,
        "CREATE TABLE files(path TEXT NOT NULL PRIMARY KEY, hash TEXT NOT NULL,"
        " handled INTEGER NOT NULL, dev INTEGER NOT NULL, ino INTEGER NOT NULL,"
        " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
        " taken_at_ns INTEGER NOT NULL, grp INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE rules(path TEXT NOT NULL, rule_key INTEGER NOT NULL,"
        " delivered_at_ns INTEGER NOT NULL, target TEXT NOT NULL, failures INTEGER NOT NULL,"
        " next_retry_ns INTEGER NOT NULL, PRIMARY KEY(path, rule_key)) WITHOUT ROWID;"
        "INSERT INTO files VALUES('/in/a', 'h', 1, 1, 2, 3, 4, 5, 6, 0);"
        "INSERT INTO rules VALUES('/in/a', 1, 10, '/out/a', 0, 0);"
        "INSERT INTO rules VALUES('/in/a', 2, 11, 'cmd a', 0, 0);"
        "INSERT INTO files VALUES('/in/b', 'h', 1, 1, 2, 3, 4, 5, 6, 0);"
        "PRAGMA application_id=1146246732; PRAGMA user_version=1; PRAGMA journal_mode=WAL");
  std::optional<LedgerRecord> record;
  std::vector<Redelivery> waiting;
  ASSERT_TRUE(readSqliteLedger(path_, "/in/a", &record, &waiting).ok());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->rules.size(), 2u);
  EXPECT_EQ(record->rule(2)->target, "cmd a");
  EXPECT_TRUE(waiting.empty());

  Redelivery one;
  one.path = "/in/a";
  one.rule = 2;
  // `rule` stays unset, which asks for the whole file again and not for one rule.
  Redelivery all;
  all.path = "/in/b";
  ASSERT_TRUE(requestSqliteRedelivery(path_, &one).ok());
  ASSERT_TRUE(requestSqliteRedelivery(path_, &all).ok());
  // The call fills in the id through the pointer, and a later request gets a higher one.
  EXPECT_LT(one.id, all.id);
  ASSERT_TRUE(readSqliteLedger(path_, "/in/a", &record, &waiting).ok());
  // Two requests are waiting in the file, but a read for /in/a returns just its own.
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].rule, std::optional<std::int64_t>(2));

  {
    std::unique_ptr<Ledger> l = openOrFail(path_);
    ASSERT_TRUE(l);
    const std::vector<Redelivery> pending = l->pendingRedeliveries();
    ASSERT_EQ(pending.size(), 2u);
    // A request with a rule clears that rule's state and keeps the record; one without a rule
    // removes the record, as the lookups below show.
    for (const Redelivery& r : pending) l->applyRedelivery(r);
    // Applied: not offered again while their deletion is still queued.
    EXPECT_TRUE(l->pendingRedeliveries().empty());
    ASSERT_TRUE(l->flush().ok());
    EXPECT_TRUE(l->pendingRedeliveries().empty());
    EXPECT_FALSE(l->lookup("/in/b"));
    EXPECT_TRUE(l->lookup("/in/a")->rule(2)->cleared());
    EXPECT_FALSE(l->lookup("/in/a")->rule(1)->cleared());
  }
  ASSERT_TRUE(readSqliteLedger(path_, "/in/a", &record, &waiting).ok());
  EXPECT_TRUE(waiting.empty());
  EXPECT_TRUE(record->rule(2)->cleared());
  EXPECT_EQ(record->rule(1)->target, "/out/a");
  // `record` still holds /in/a from the read above, so this also checks that an unknown path is no
  // error and empties the result.
  ASSERT_TRUE(readSqliteLedger(path_, "/in/b", &record, &waiting).ok());
  EXPECT_FALSE(record);
}

TEST_F(SqliteLedgerTest, ConcurrentChangesFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  {
    std::unique_ptr<Ledger> l = openOrFail(path_);
    ASSERT_TRUE(l);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Thread t takes t, t + 4, t + 8 and so on, so each path has a single writer and the final
        // content does not depend on how the threads interleave.
        for (int i = t; i < kThreads * kPerThread; i += kThreads) {
          l->store(pathOf(i), sample(i));
          if (i % 5 == 0) l->store(pathOf(i), sample(i + 1));  // the last store counts
          if (i % 7 == 0) l->erase(pathOf(i));
          // 500 is a multiple of 4, so these flushes come from thread 0 while the other threads go
          // on storing.
          if (i % 500 == 0) {
            EXPECT_TRUE(l->flush().ok());
          }
          (void)l->lookup(pathOf(i / 2));
        }
      });
    }
    // The threads use `l` by reference, so they must end before the scope destroys it; the flush
    // then covers all their changes.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(l->flush().ok());
  }
  MemoryLedger want;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    // Repeats the outcome of the thread loop: 10 ends as sample(11) because of its second store,
    // and 35 is absent because its erase comes last.
    if (i % 7 != 0) want.store(pathOf(i), sample(i % 5 == 0 ? i + 1 : i));
  }
  std::unique_ptr<Ledger> reopened = openOrFail(path_);
  ASSERT_TRUE(reopened);
  expectSame(want, *reopened);
}

// A delivery's journal line, still waiting for company, is written before
// the record that says it was delivered is committed: a crash between the two
// would otherwise leave a delivery the ledger holds but the journal lacks.
TEST_F(SqliteLedgerTest, JournalLinesGoOutBeforeTheirRecordsAreCommitted) {
  auto captured = std::make_shared<logtest::Captured>();
  fileLog.setSink(std::make_unique<logtest::CaptureSink>(captured));
  fileLog.setLinger(std::chrono::hours(1));
  fileLog.infow("Файл скопирован", "dst", "/out/f1", "src", pathOf(1));
  // The service's hook: the journal goes out before a batch commits.
  LedgerOpenOptions journalFirst;
  journalFirst.beforeCommit = [] { fileLog.flush(); };
  std::unique_ptr<Ledger> l = openOrFail(path_, journalFirst);
  ASSERT_TRUE(l);
  l->store(pathOf(1), sample(1));
  const Error flushed = l->flush();
  const std::size_t written = captured->lines.size();
  fileLog.setLinger(std::chrono::milliseconds(0));
  fileLog.setSink(nullptr);
  ASSERT_TRUE(flushed.ok()) << flushed.text();
  EXPECT_EQ(written, 1u);
}

TEST_F(SqliteLedgerTest, WriteFailureKeepsChangesAndRetries) {
  std::unique_ptr<Ledger> l = openOrFail(path_);
  ASSERT_TRUE(l);
  l->store("/before", sample(1));
  ASSERT_TRUE(l->flush().ok());
  {
    // A file size limit stands in for a full disk: writes past it fail.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    for (int i = 0; i < 2000; ++i) l->store(pathOf(i), sample(i));
    std::size_t unwritten = 0;
    const Error e = l->flush(&unwritten);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    ::sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.text().find("write ledger " + path_), std::string::npos) << e.text();
    EXPECT_TRUE(errorHistoryHas("write ledger " + path_));
    EXPECT_EQ(l->records(), 2001u);  // lookups are unaffected
    // What a stop would lose: the paths whose changes are still queued.
    EXPECT_GE(unwritten, 1u);
    EXPECT_LE(unwritten, 2000u);
  }
  std::size_t unwritten = 1;
  const Error retried = l->flush(&unwritten);
  EXPECT_EQ(unwritten, 0u);
  EXPECT_TRUE(retried.ok()) << retried.text();
  l.reset();
  EXPECT_EQ(openOrFail(path_)->records(), 2001u);
}

TEST_F(SqliteLedgerTest, RemovedFileIsWrittenAnewWithEverything) {
  std::unique_ptr<Ledger> l = openOrFail(path_);
  ASSERT_TRUE(l);
  for (int i = 0; i < 50; ++i) l->store(pathOf(i), sample(i));
  ASSERT_TRUE(l->flush().ok());
  // The empty suffix is the database itself. Removing a name that does not exist is not an error
  // here, so it does not matter which side files are present.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);

  // Only this record is new. The 50 flushed ones are gone from the path and must be written again
  // from memory, which gives the 51 below.
  l->store("/after", sample(7));
  const Error e = l->flush();
  EXPECT_TRUE(e.ok()) << e.text();
  l.reset();

  std::unique_ptr<Ledger> reopened = openOrFail(path_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->records(), 51u);
  EXPECT_EQ(*reopened->lookup(pathOf(49)), sample(49));
}

// Only the main file removed (rm dravel.db): the new file holds everything,
// whatever the old connection left at the -wal and -shm names.
TEST_F(SqliteLedgerTest, RemovedMainFileAloneIsWrittenAnewWithEverything) {
  std::unique_ptr<Ledger> l = openOrFail(path_);
  ASSERT_TRUE(l);
  for (int i = 0; i < 50; ++i) l->store(pathOf(i), sample(i));
  ASSERT_TRUE(l->flush().ok());
  EXPECT_TRUE(l->pendingRedeliveries().empty());  // opens the request reader
  std::filesystem::remove(path_);
  EXPECT_TRUE(l->pendingRedeliveries().empty());

  l->store("/after", sample(7));
  const Error e = l->flush();
  EXPECT_TRUE(e.ok()) << e.text();
  l->store("/later", sample(8));
  const Error later = l->flush();
  EXPECT_TRUE(later.ok()) << later.text();
  l.reset();

  std::unique_ptr<Ledger> reopened = openOrFail(path_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->records(), 52u);
  EXPECT_EQ(*reopened->lookup(pathOf(49)), sample(49));
}

// The ledger file the health check names as not whole, if any.
std::string damagedLedgerName() {
  ServiceMetrics& m = serviceMetrics();
  std::lock_guard lock(m.ledgerMu);
  return m.damagedLedger;
}

// A file that shrank under the connection (a truncation keeps the inode, so
// SQLite writes on into pages that are gone) is reported once and written
// anew from memory, whether a change or the look for requests notices it.
TEST_F(SqliteLedgerTest, DamagedFileIsWrittenAnewWithEverything) {
  struct Case {
    const char* what;
    double keep;           // of the file's size
    bool noticedByReader;  // before any change is queued
  };
  const Case cases[] = {
      {"truncated to nothing, then a change", 0.0, false},
      {"truncated to half, then a change", 0.5, false},
      {"truncated to nothing, idle", 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    std::unique_ptr<Ledger> l = openOrFail(path_);
    ASSERT_TRUE(l);
    // Enough records for a checkpoint into the main file.
    for (int i = 0; i < 3000; ++i) l->store(pathOf(i), sample(i));
    ASSERT_TRUE(l->flush().ok());
    const auto size = std::filesystem::file_size(path_);
    ASSERT_GT(size, 0u);
    const std::uint64_t rewrites = serviceMetrics().ledgerRewrites.value();
    auto capture = std::make_unique<logtest::StderrCapture>(dir_ / "stderr.txt");
    std::filesystem::resize_file(path_, static_cast<std::uintmax_t>(size * c.keep));

    if (c.noticedByReader) {
      EXPECT_TRUE(l->pendingRedeliveries().empty());
    } else {
      l->store("/after", sample(7));
    }
    const Error e = l->flush();
    EXPECT_TRUE(e.ok()) << e.text();
    const std::string said = capture->text();
    capture.reset();
    std::size_t errors = 0;
    for (std::size_t at = 0; (at = said.find("level=error", at)) != std::string::npos; ++at) {
      ++errors;
    }
    EXPECT_EQ(errors, 1u) << said;
    EXPECT_NE(said.find(path_ + ": the file is damaged (shrunk to"), std::string::npos) << said;
    EXPECT_EQ(serviceMetrics().ledgerRewrites.value(), rewrites + 1);
    EXPECT_EQ(damagedLedgerName(), "");
    l.reset();

    std::unique_ptr<Ledger> reopened = openOrFail(path_);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->records(), c.noticedByReader ? 3000u : 3001u);
    EXPECT_EQ(*reopened->lookup(pathOf(2999)), sample(2999));
  }
}

// A file overwritten in place (same inode, same size) is found malformed by
// the next write, which is then made into a new file with everything.
TEST_F(SqliteLedgerTest, MalformedFileIsWrittenAnewWithEverything) {
  std::unique_ptr<Ledger> l = openOrFail(path_);
  ASSERT_TRUE(l);
  for (int i = 0; i < 200; ++i) l->store(pathOf(i), sample(i));
  ASSERT_TRUE(l->flush().ok());
  {
    // Every page into the main file, and the WAL restarted: the next write
    // reads its pages from the main file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const auto size = std::filesystem::file_size(path_);
  {
    const int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(size, 'x');
    EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(size));
    ::close(fd);
  }
  auto capture = std::make_unique<logtest::StderrCapture>(dir_ / "stderr.txt");
  l->store("/after", sample(7));
  const Error e = l->flush();
  EXPECT_TRUE(e.ok()) << e.text();
  const std::string said = capture->text();
  capture.reset();
  EXPECT_NE(said.find(path_ + ": the file is damaged (malformed: "), std::string::npos) << said;
  EXPECT_EQ(said.find("level=error", said.find("level=error") + 1), std::string::npos) << said;
  EXPECT_EQ(damagedLedgerName(), "");
  l.reset();

  std::unique_ptr<Ledger> reopened = openOrFail(path_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->records(), 201u);
  EXPECT_EQ(*reopened->lookup(pathOf(199)), sample(199));
}

// A file put in the ledger's place that is no ledger is never written over:
// the service is unhealthy, naming the ledger, until it goes.
TEST_F(SqliteLedgerTest, ForeignFileInItsPlaceKeepsTheLedgerUnwholeUntilItGoes) {
  std::unique_ptr<Ledger> l = openOrFail(path_);
  ASSERT_TRUE(l);
  for (int i = 0; i < 20; ++i) l->store(pathOf(i), sample(i));
  ASSERT_TRUE(l->flush().ok());
  EXPECT_TRUE(l->pendingRedeliveries().empty());  // opens the request reader
  const std::string other = dir_ / "other";
  writeFile(other, std::string(8192, 'x'));
  std::filesystem::rename(other, path_);

  EXPECT_TRUE(l->pendingRedeliveries().empty());
  EXPECT_FALSE(l->flush().ok());
  EXPECT_EQ(readFile(path_), std::string(8192, 'x'));
  // The health check names the ledger meanwhile (the rest of the health
  // verdict, the passes, is not this test's to judge).
  EXPECT_EQ(damagedLedgerName(), path_);
  HealthInputs damaged;
  damaged.damagedLedger = damagedLedgerName();
  const Health h = judgeHealth(damaged);
  EXPECT_FALSE(h.ok);
  EXPECT_NE(h.reason.find("ledger " + path_), std::string::npos) << h.reason;

  std::filesystem::remove(path_);
  l->store("/after", sample(3));
  const Error e = l->flush();
  EXPECT_TRUE(e.ok()) << e.text();
  EXPECT_EQ(damagedLedgerName(), "");
  l.reset();
  EXPECT_EQ(openOrFail(path_)->records(), 21u);
}

// The child of the crash test: stores, flushes, says so in a marker file and
// keeps storing until it is killed.
constexpr int kCrashRecords = 3000;
// Carries the database path to the child. Being unset is what makes the child test skip itself in
// an ordinary run.
const char kChildEnv[] = "DRAVEL_LEDGER_CRASH_CHILD";

TEST(SqliteLedgerCrashChild, StoreFlushAndKeepStoring) {
  const char* path = std::getenv(kChildEnv);
  if (path == nullptr) {
    GTEST_SKIP() << "runs only as the child of the crash test";
  }
  std::unique_ptr<Ledger> l = openOrFail(path);
  ASSERT_TRUE(l);
  for (int i = 0; i < kCrashRecords; ++i) l->store(pathOf(i), sample(i));
  ASSERT_TRUE(l->flush().ok());
  // Written after the successful flush, so once the parent sees this file the first kCrashRecords
  // records must be durable.
  writeFile(std::string(path) + ".flushed", "");
  // Has no end condition: the process stays busy with the ledger until the parent kills it.
  for (int i = kCrashRecords;; ++i) l->store(pathOf(i), sample(i));
}

TEST_F(SqliteLedgerTest, FlushedRecordsSurviveAKill) {
  // Under a user-mode emulator /proc/self/exe names the emulator, not this
  // binary, so the child cannot be started that way.
  if (const char* emulator = std::getenv("DRAVEL_EMULATOR"); emulator != nullptr && *emulator) {
    GTEST_SKIP() << "the child process cannot be re-run under " << emulator;
  }
  // A separate process (this binary running only the child test above), so
  // it can be killed outright.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildEnv) + "=" + path_);
  std::vector<char*> envp;
  // The pointers are taken once `env` is complete, since growing the vector could move the strings
  // and leave them dangling. `env` must also outlive the spawn call.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SqliteLedgerCrashChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  bool exited = false;
  while (!std::filesystem::exists(path_ + ".flushed") &&
         std::chrono::steady_clock::now() < deadline) {
    // A match reaps the child, after which its pid must not be signalled or waited for again; the
    // assertion on `exited` leaves the test before that.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(exited) << "the child ended before flushing, status " << status;
  // Let it queue and commit more for a moment, then kill it mid-work.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(pid, SIGKILL);
  // Waits until the child is really gone, so it no longer holds the database open when it is
  // reopened. After a timeout too, the child is killed and reaped before the marker is checked.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(std::filesystem::exists(path_ + ".flushed")) << "the child never flushed";
  // Confirms that the kill ended the child, and not an exit of its own with the ledger closed in
  // the normal way.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  std::unique_ptr<Ledger> reopened = openOrFail(path_);
  ASSERT_TRUE(reopened);
  // At least, not exactly: stores made after the marker may have been committed before the kill.
  EXPECT_GE(reopened->records(), static_cast<std::size_t>(kCrashRecords));
  for (int i = 0; i < kCrashRecords; ++i) {
    const auto r = reopened->lookup(pathOf(i));
    ASSERT_TRUE(r.has_value()) << pathOf(i);
    // Compares whole records, so one that was written partly or without its rules would fail as
    // well.
    EXPECT_EQ(*r, sample(i));
  }
}

}  // namespace
}  // namespace dravel
