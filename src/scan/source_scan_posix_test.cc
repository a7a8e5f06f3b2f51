/*
 * Checks which entries of a source directory reach the workers' queue. The directory tests build a
 * real temporary directory, scan it in their own thread and then look at the queue. No worker
 * runs, so queued items stay there and their in-flight marks stay set; the queue's bound of 1000
 * is far above the few files made. The cache test stands apart, racing threads for the marks that
 * the scans rely on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "scan/source_scan.h"

namespace dravel {
namespace {

// Eight threads offer the same 2000 paths, so 16000 calls may win just 2000 times. Were the look
// and the mark two steps, two threads could both find a path absent and the count would come out
// higher.
TEST(ProcessingCacheTest, TestAndMarkIsOneStep) {
  processingCache cache;
  constexpr int kThreads = 8;
  constexpr int kPaths = 2000;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPaths; ++i) {
        if (cache.tryAdd("/in/f" + std::to_string(i))) ++won;
        // Reads run among the marks of other threads; their result does not matter here.
        cache.check("/in/f" + std::to_string(i / 2));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(won, kPaths) << "every path is marked by exactly one thread";
  EXPECT_TRUE(cache.check("/in/f0"));
  cache.del("/in/f0");
  cache.del("/in/absent");
  EXPECT_FALSE(cache.check("/in/f0"));
  EXPECT_TRUE(cache.tryAdd("/in/f0"));
}

class ProcessItemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, as mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/dravel-scan-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before a listing reads its size.
  void touch(const std::string& name, const std::string& content = "x") {
    std::ofstream(dir_ + "/" + name) << content;
  }

  std::string dir_;
};

// Of eight entries two remain. b.txt is made before a.txt, so creation order cannot pass for name
// order.
TEST_F(ProcessItemsTest, QueuesRegularFilesInNameOrderSkippingExcludedAndInFlight) {
  touch("b.txt", "bb");
  touch("a.txt", "a");
  touch("skip.tmp");
  touch("group.part");
  touch("busy.txt");
  std::filesystem::create_directory(dir_ + "/sub");
  std::filesystem::create_symlink(dir_ + "/a.txt", dir_ + "/link.txt");
  // A plain open of a pipe for reading waits for a writer, so a scan that opened it would hang
  // here.
  ASSERT_EQ(mkfifo((dir_ + "/pipe").c_str(), 0600), 0);

  Config cfg;
  // The mask is in capitals and the file is skip.tmp: case must not matter.
  cfg.GlobalExcludeMasks = {"*.TMP"};
  auto group = std::make_shared<ScanGroup>();
  group->ExcludeMasks = {"*.part"};
  BoundedQueue<processingItem> queue(1000);
  processingCache cache;
  cache.add(dir_ + "/busy.txt");
  // No tokens are needed, as processItems is called without the group scan that gives a slot back.
  ScanContext ctx{&cfg, &queue, &cache, nullptr};

  std::vector<DirEntry> items;
  ASSERT_TRUE(listDirectory(dir_, &items).ok());
  processItems(ctx, items, dir_, group, std::chrono::steady_clock::now());

  ASSERT_EQ(queue.size(), 2u);
  processingItem first = queue.take();
  processingItem second = queue.take();
  EXPECT_EQ(first.srcFile, "a.txt");
  EXPECT_EQ(first.fullSrcFilePath, dir_ + "/a.txt");
  EXPECT_EQ(first.size, 1);
  EXPECT_EQ(first.scangroup, group);
  EXPECT_EQ(second.srcFile, "b.txt");
  EXPECT_EQ(second.size, 2);
  EXPECT_TRUE(cache.check(dir_ + "/a.txt")) << "queued files are in flight";
}

TEST_F(ProcessItemsTest, GroupScanGivesItsSlotBackOnEveryPath) {
  touch("plain");
  Config cfg;
  auto group = std::make_shared<ScanGroup>();
  // A regular file as a directory, a missing one, and an unresolvable mark.
  group->SrcDirs = {dir_ + "/plain", dir_ + "/absent", dir_};
  BoundedQueue<processingItem> queue(1000);
  processingCache cache;
  ScanSemaphore tokens(1);
  ScanContext ctx{&cfg, &queue, &cache, &tokens};
  // Takes the single slot as the driver would; the second acquire succeeds only if the scan
  // returned it.
  ASSERT_TRUE(tokens.try_acquire());
  processScanGroup(ctx, group);
  EXPECT_TRUE(tokens.try_acquire()) << "the slot came back";
  // The one item is "plain", found through the third source, so the two failures before it did not
  // end the group's scan.
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_FALSE(cache.check(dir_)) << "directory marks are released";
}

// Each case alters one aspect of a record that would otherwise settle the file, so a different
// outcome comes from that aspect.
TEST_F(ProcessItemsTest, WhereListingsSettleAFileThatOwesNothingIsDecidedFromTheListing) {
  touch("f", "content");
  std::vector<DirEntry> items;
  ASSERT_TRUE(listDirectory(dir_, &items).ok());
  ASSERT_EQ(items.size(), 1u);
  const FileIdentity listed = items[0].identity;
  const WallTime changed{std::chrono::nanoseconds(listed.ctimeNs)};

  LedgerRecord handled;
  handled.hash = "0123456789abcdef0123456789abcdef";
  handled.handled = true;
  handled.identity = listed;
  // Taken five seconds after the last change. A fingerprint taken at the very instant of the
  // change, as in one case below, could have missed part of it.
  handled.takenAt = changed + std::chrono::seconds(5);
  handled.group = 3;
  handled.ruleFor(1).deliveredAt = handled.takenAt;

  auto with = [&](auto change) {
    LedgerRecord r = handled;
    change(r);
    return std::optional<LedgerRecord>(r);
  };
  const struct {
    const char* what;
    std::optional<LedgerRecord> record;
    Settling settling;
    bool queued;
  } cases[] = {
      {"nothing recorded", std::nullopt, Settling::kInListing, true},
      {"handled, unchanged, nothing owed", handled, Settling::kInListing, false},
      {"the same where workers settle (debug level): the worker writes its records", handled,
       Settling::kByWorker, true},
      {"changed since", with([](LedgerRecord& r) { r.identity.size += 1; }), Settling::kInListing,
       true},
      {"never handled", with([](LedgerRecord& r) { r.handled = false; }), Settling::kInListing,
       true},
      {"never read", with([](LedgerRecord& r) { r.hash.clear(); }), Settling::kInListing, true},
      {"fingerprint taken as it changed", with([&](LedgerRecord& r) { r.takenAt = changed; }),
       Settling::kInListing, true},
      {"a rule owed a retry", with([](LedgerRecord& r) { r.ruleFor(2).failures = 1; }),
       Settling::kInListing, true},
      {"owed, but by another group's rule", with([](LedgerRecord& r) {
         // The failure is still there, but group 4 is not the scanning group's index 3, so it does
         // not count as owed.
         r.ruleFor(2).failures = 1;
         r.group = 4;
       }),
       Settling::kInListing, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto group = std::make_shared<ScanGroup>();
    group->Index = 3;
    // Queue and cache are new for each case; a mark left by one would make the next skip the file
    // as in flight.
    BoundedQueue<processingItem> queue(1000);
    processingCache cache;
    std::unique_ptr<Ledger> ledger = newMemoryLedger();
    if (c.record) ledger->store(dir_ + "/f", *c.record);
    ScanContext ctx{&cfg, &queue, &cache, nullptr, ledger.get()};
    ctx.settling = c.settling;
    processItems(ctx, items, dir_, group, std::chrono::steady_clock::now());
    EXPECT_EQ(queue.size(), c.queued ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace dravel
