#include "scan/service_status.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"

namespace dravel {
namespace {

using namespace std::chrono_literals;

TEST(PassSummary, SaysWhenHowLongAndWhatWasFound) {
  testutil::ScopedTimeZone tz(testutil::kMoscow);
  const WallTime ended = testutil::utc(2019, 9, 27, 11, 5, 9, 123000000);
  struct Case {
    std::uint64_t groups, directories, files;
    std::chrono::nanoseconds took;
    const char* expected;
  };
  const Case cases[] = {
      {2, 3, 17, 432ms,
       "Pass 7 ended 2019-09-27 14:05:09 after 0.4 s: 2 groups, 3 directories listed, "
       "17 files queued"},
      {1, 1, 1, 12s,
       "Pass 7 ended 2019-09-27 14:05:09 after 12.0 s: 1 group, 1 directory listed, "
       "1 file queued"},
      {0, 0, 0, 0ns,
       "Pass 7 ended 2019-09-27 14:05:09 after 0.0 s: 0 groups, 0 directories listed, "
       "0 files queued"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passSummary(7, ended, c.took, c.groups, c.directories, c.files), c.expected);
  }
}

// The summary goes out once, when the last scan of the pass lets go, with
// what every scan counted.
TEST(PassReport, SendsOneSummaryWhenTheLastHolderLetsGo) {
  std::mutex mu;
  std::vector<std::string> sent;
  auto pass = std::make_shared<PassReport>(3, [&](const std::string& line) {
    std::lock_guard lock(mu);
    sent.push_back(line);
  });
  std::vector<std::thread> scans;
  for (int g = 0; g < 4; ++g) {
    pass->groupStarted();
    scans.emplace_back([pass] {
      for (int d = 0; d < 50; ++d) pass->directoryListed(2);
    });
  }
  pass.reset();  // the driver is done handing out groups; scans may still run
  for (std::thread& t : scans) t.join();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("Pass 3 ended ", 0), 0u) << sent[0];
  EXPECT_NE(sent[0].find(": 4 groups, 200 directories listed, 400 files queued"), std::string::npos)
      << sent[0];
}

struct Beats {
  std::mutex mu;
  int count = 0;
  std::function<void(int)> onBeat;  // called with the count so far
  std::function<void()> callback() {
    return [this] {
      int n;
      {
        std::lock_guard lock(mu);
        n = ++count;
      }
      if (onBeat) onBeat(n);
    };
  }
};

TEST(DriverHeartbeat, WithoutAWatchdogNeverBeats) {
  Beats beats;
  const DriverHeartbeat heartbeat(std::nullopt, beats.callback());
  heartbeat.beat();
  Semaphore tokens(1);
  heartbeat.acquire(tokens);
  ConfigReloader reloader;
  EXPECT_FALSE(heartbeat.pause(reloader, 20ms));
  EXPECT_EQ(beats.count, 0);
  EXPECT_FALSE(tokens.try_acquire());
}

// While every scan slot is held by a long pass, the driver keeps beating, and
// takes the slot as soon as a scan gives it back.
TEST(DriverHeartbeat, BeatsWhileWaitingForAScanSlot) {
  Semaphore tokens(0);
  Beats beats;
  beats.onBeat = [&](int n) {
    if (n == 3) tokens.release();
  };
  const DriverHeartbeat heartbeat(5ms, beats.callback());
  heartbeat.acquire(tokens);
  EXPECT_GE(beats.count, 3);
  EXPECT_FALSE(tokens.try_acquire());
}

// A pause is cut into slices of the interval with a beat between each two; a
// reload asked for ends it early, as it ends a plain pause.
TEST(DriverHeartbeat, BeatsThroughAPauseThatAReloadEnds) {
  ConfigReloader reloader;
  Beats beats;
  const DriverHeartbeat heartbeat(4ms, beats.callback());
  EXPECT_FALSE(heartbeat.pause(reloader, 20ms));
  EXPECT_EQ(beats.count, 4);  // five slices

  Beats asking;
  asking.onBeat = [&](int n) {
    if (n == 2) reloader.requestReload();
  };
  const DriverHeartbeat asked(4ms, asking.callback());
  EXPECT_TRUE(asked.pause(reloader, std::chrono::hours(1)));
  EXPECT_EQ(asking.count, 2);
}

}  // namespace
}  // namespace dravel
