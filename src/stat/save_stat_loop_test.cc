/*
 * Tests the task that counts processed items into a DravelStat and saves the store to a JSON file
 * on ticks. Items go in through put, which updates the store in memory at once; a tick writes the
 * file only if something was counted since the last one. Most tests pass a zero period, so no
 * ticker thread starts and the test decides when ticks happen. Results are read back from the
 * captured log, the saved file, the store's day copy and the save counter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "logging/error_history.h"
#include "logging/line_format.h"
#include "stat/stat.h"
#include "stat/stat_test_util.h"

namespace dravel {
namespace {

using stattest::LogCapture;
using stattest::readFile;
using stattest::ScopedTimeZone;
using stattest::ScratchDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2019-09-27T11:05:09Z
Moment fixedClock() {
  Moment m;
  m.wall = WallTime(seconds(1569582309));
  m.mono = seconds(1);
  return m;
}

processingItem item(const std::string& path, std::int64_t size) {
  processingItem i;
  i.fullSrcFilePath = path;
  i.srcFile = std::filesystem::path(path).filename().string();
  i.size = size;
  return i;
}

// Polls with a generous deadline; the condition decides, not the time.
template <typename F>
bool eventually(F condition) {
  // The deadline is looked at only after the condition came out false, so a condition that already
  // holds succeeds without sleeping.
  const auto end = std::chrono::steady_clock::now() + seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Day keys are computed in local time, so the zone is pinned to UTC to make the expected
// "2019-09-27" hold on any machine. Each test declares its task in its own body, so the task's
// ticker is joined before the store it points to is destroyed.
class SaveStatLoopTest : public ::testing::Test {
 protected:
  SaveStatLoopTest() { store_.ConfigName = dir_ / "stat.json"; }
  ScopedTimeZone tz_{testutil::kUtc};
  ScratchDir dir_;
  LogCapture logs_;
  DravelStat store_;
};

TEST_F(SaveStatLoopTest, TwentyItemsBetweenTwoTicksGiveOneSave) {
  StatSaveTask task(&store_, std::chrono::nanoseconds::zero(), fixedClock);
  for (int i = 0; i < 20; ++i) task.put(item(dir_ / ("in/f" + std::to_string(i)), 100 + i));
  EXPECT_EQ(task.saveCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(store_.ConfigName));
  task.tick();
  EXPECT_EQ(task.saveCount(), 1);
  task.tick();
  EXPECT_EQ(task.saveCount(), 1);

  const auto records = logs_.matching({"level=info", "msg=\"Статистика\""});
  ASSERT_EQ(records.size(), 20u);
  // One thread sent the items in order, so record 3 belongs to i = 3, with size 100 + 3.
  EXPECT_NE(records[3].find("size=103"), std::string::npos) << records[3];
  // A Windows path holds backslashes, which both the log and JSON escape.
  std::string logged = "path=";
  appendLogValue(logged, dir_ / "in/f3");
  EXPECT_NE(records[3].find(logged), std::string::npos) << records[3];
  const auto json = [](std::string text) { return nlohmann::json(text).dump(); };
  // All paths share the directory "in", so they fold into one entry: sizes 100 to 119 add up to 20
  // * 100 + 190 = 2190.
  EXPECT_EQ(
      readFile(store_.ConfigName),
      R"({"Dates":{"2019-09-27":{)" + json(dir_ / "in") +
          R"(:{"Count":20,"LastProcessingDate":"2019-09-27T11:05:09Z","TotalSize":2190}}},"ConfigName":)" +
          json(store_.ConfigName) + "}");
}

TEST_F(SaveStatLoopTest, NoSaveWhileNothingIsCounted) {
  StatSaveTask task(&store_, std::chrono::nanoseconds::zero(), fixedClock);
  for (int i = 0; i < 3; ++i) task.tick();
  EXPECT_EQ(task.saveCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(store_.ConfigName));
}

TEST_F(SaveStatLoopTest, FailedSaveIsNotRetriedWithoutANewItem) {
  // A non-empty directory where the temporary file belongs cannot be deleted as a file, so the
  // save fails before it writes anything.
  std::filesystem::create_directories(dir_ / "stat.json.tmp/blocker");
  StatSaveTask task(&store_, std::chrono::nanoseconds::zero(), fixedClock);
  const auto failures = [&] {
    return logs_.matching({"level=error", "Не удалось сохранить статистику в файл."}).size();
  };
  task.put(item("/in/a", 1));
  task.tick();
  // saveCount counts attempts, so the failed save is included.
  EXPECT_EQ(task.saveCount(), 1);
  EXPECT_EQ(failures(), 1u);
  task.tick();
  task.tick();
  EXPECT_EQ(task.saveCount(), 1);
  EXPECT_EQ(failures(), 1u);

  std::filesystem::remove_all(dir_ / "stat.json.tmp");
  task.put(item("/in/b", 2));
  task.tick();
  EXPECT_EQ(task.saveCount(), 2);
  EXPECT_EQ(failures(), 1u);
  // The failed save lost nothing: /in/a stayed counted in memory, and this save writes it together
  // with /in/b under "/in".
  EXPECT_NE(readFile(store_.ConfigName).find(R"("Count":2,)"), std::string::npos);
}

TEST_F(SaveStatLoopTest, StopCountsWhatWasHandedOver) {
  auto task = std::make_unique<StatSaveTask>(&store_, std::chrono::hours(1), fixedClock);
  task->put(item("/in/a", 5));
  task->stop();
  task->stop();
  // Stopping does not save; the item is only in the store.
  EXPECT_EQ(task->saveCount(), 0);
  const auto day = store_.dayCopy("2019-09-27");
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].Stat.Count, 1);
}

TEST_F(SaveStatLoopTest, TheTickerSaves) {
  StatSaveTask task(&store_, milliseconds(20));
  task.put(item("/in/a", 5));
  task.put(item("/in/b", 6));
  ASSERT_TRUE(eventually(
      [&] { return readFile(store_.ConfigName).find(R"("Count":2,)") != std::string::npos; }));
  // Later ticks find nothing new: the count of saves stays where it is.
  task.tick();
  // The tick above takes the lock a ticker's save holds throughout, so a save whose file is
  // already visible has raised the counter by now.
  const std::int64_t saves = task.saveCount();
  EXPECT_GE(saves, 1);
  task.tick();
  EXPECT_EQ(task.saveCount(), saves);
}

TEST(SaveStatLoopFunctionTest, AnItemIsCountedWhenTheSendReturns) {
  // The task lives for the rest of the process, so the store must too.
  static DravelStat* store = new DravelStat;
  ItemSink* q = SaveStatLoop(store, std::chrono::hours(24));
  ASSERT_NE(q, nullptr);
  const std::string before = dayKey(nowMoment().wall);
  q->put(item("/in/x", 3));
  const std::string after = dayKey(nowMoment().wall);
  // The real clock is used here, so the day may change during the put; the item must be under one
  // of the two days.
  EXPECT_FALSE(store->dayCopy(before).empty() && store->dayCopy(after).empty());
}

TEST_F(SaveStatLoopTest, ConcurrentSendersAndSavesLoseNothing) {
  // Several senders at once with saves in between: every item is counted
  // exactly once.
  StatSaveTask task(&store_, std::chrono::nanoseconds::zero(), fixedClock);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) task.put(item("/in/d" + std::to_string(t) + "/f", 1));
    });
  }
  for (int i = 0; i < 20; ++i) task.tick();
  for (auto& s : senders) s.join();
  // Guarantees that the last tick has something to save, even if an earlier one already wrote all
  // 4 * 250 items; the total becomes 1001.
  task.put(item("/in/last/f", 1));
  task.tick();
  std::int64_t total = 0;
  for (const auto& d : store_.dayCopy("2019-09-27")) total += d.Stat.Count;
  EXPECT_EQ(total, 1001);
  const std::string saved = readFile(store_.ConfigName);
  for (int t = 0; t < 4; ++t) {
    EXPECT_NE(saved.find("\"/in/d" + std::to_string(t) + R"(":{"Count":250,)"), std::string::npos)
        << saved;
  }
}

}  // namespace
}  // namespace dravel
