/*
 * Runs ConfigReload against a real file, a real ConfigReloader and an in-memory ledger, with only
 * the watch replaced by a recorder. Each test writes a configuration, calls reload and then looks
 * at three places: the PassSettings it passed in, the calls the recorder kept, and the rule keys
 * left in the ledger. One test follows reloads that are taken, the other reloads that are refused.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/reload.h"
#include "logging/init_logger.h"
#include "logging/log_test_util.h"
#include "logging/logger.h"

namespace dravel {
namespace {

namespace fs = std::filesystem;

// Records what the watch would be told.
class RecordingFollower final : public PassFollower {
 public:
  // A copy of the arguments of one follow call, so a test can still check them after a later
  // reload has changed the settings.
  struct Follow {
    std::shared_ptr<const Config> config;
    Settling settling;
    bool passFollows;
  };
  void follow(const PassSettings& settings, bool passFollows) override {
    follows.push_back({settings.config, settings.settling, passFollows});
  }
  std::vector<Follow> follows;
};

class ConfigReloadTest : public ::testing::Test {
 protected:
  // The logger is shared by the whole process and decides the settling, so it is reset on both
  // sides of a test to keep one test's level out of the next.
  ConfigReloadTest() { detail::resetLoggingForTest(); }
  ~ConfigReloadTest() override { detail::resetLoggingForTest(); }

  // Writes the configuration with `level` and groups of the given rule
  // keys, its modification time base + `second` s.
  void write(const std::string& level, const std::vector<std::vector<int>>& groups, int second) {
    std::ofstream out(configFile_, std::ios::binary | std::ios::trunc);
    out << "loglevel: " << level << "\nlog_filename: " << (dir_ / "dravel.log") << "\n";
    out << "scangroups:\n";
    for (const std::vector<int>& rules : groups) {
      out << "  - src_dirs: [" << (dir_ / "in") << "]\n    rules:\n";
      for (int key : rules) out << "      " << key << ": {}\n";
    }
    // Closed before the time is set, because a flush of buffered text afterwards would stamp the
    // file with the current time again.
    out.close();
    fs::last_write_time(configFile_, base_ + std::chrono::seconds(second));
  }

  void store(const std::string& path, std::int32_t group, std::vector<std::int64_t> keys) {
    LedgerRecord r;
    r.group = group;
    // Setting a failure count through ruleFor gives the record an entry for the key, which keysOf
    // can find later.
    for (std::int64_t key : keys) r.ruleFor(key).failures = 1;
    ledger_->store(path, r);
  }

  // The rule keys the ledger still holds for `path`; none when it is gone.
  std::vector<std::int64_t> keysOf(const std::string& path) const {
    std::vector<std::int64_t> keys;
    if (auto r = ledger_->lookup(path)) {
      for (const RuleState& rule : r->rules) keys.push_back(rule.key);
    }
    return keys;
  }

  // Declared first because the members below build their paths from it; it is also destroyed last,
  // after the capture that uses a file inside it.
  logtest::ScratchDir dir_;
  logtest::StderrCapture err_{dir_ / "stderr.txt"};
  const std::string configFile_ = dir_ / "fm.yaml";
  // A day back, so that base plus a few seconds is still in the past. Explicit steps keep the
  // modification times distinct however fast the writes follow each other.
  const fs::file_time_type base_ = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::unique_ptr<Ledger> ledger_ = newMemoryLedger();
  ConfigReloader reloader_;
  RecordingFollower follower_;
};

TEST_F(ConfigReloadTest, ATakenReloadReplacesTheSettingsTellsTheWatchAndTrimsTheLedger) {
  store("/in/a", 0, {1, 2});
  store("/in/b", 1, {1});
  // Group 5 is outside the two groups written below, so the range check in reload drops this
  // record.
  store("/in/c", 5, {1});
  ConfigReload reload(&reloader_, configFile_, &follower_, ledger_.get());
  const auto before = std::make_shared<const Config>();
  PassSettings settings{before, Settling::kInListing};

  // Info level, two groups: the group that is not configured goes.
  write("info", {{1, 2}, {1}}, 0);
  reload.reload(&settings);
  // Compares pointers, not contents: a taken reload installs a new Config object and leaves the
  // old one to whoever still holds it.
  ASSERT_NE(settings.config, before);
  EXPECT_EQ(settings.config->ScanGroups.size(), 2u);
  EXPECT_EQ(settings.settling, Settling::kInListing);
  ASSERT_EQ(follower_.follows.size(), 1u);
  EXPECT_EQ(follower_.follows[0].config, settings.config);
  EXPECT_EQ(follower_.follows[0].settling, Settling::kInListing);
  EXPECT_FALSE(follower_.follows[0].passFollows) << "a reload starts no pass";
  EXPECT_EQ(keysOf("/in/a"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(keysOf("/in/b"), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(keysOf("/in/c").empty());

  // Unchanged: nothing happens.
  const std::shared_ptr<const Config> first = settings.config;
  reload.reload(&settings);
  EXPECT_EQ(settings.config, first);
  EXPECT_EQ(follower_.follows.size(), 1u);

  // Debug level, one group of one rule: every file goes to a worker, and the
  // records of the rule and of the group that went are forgotten.
  write("debug", {{1}}, 1);
  reload.reload(&settings);
  ASSERT_NE(settings.config, first);
  EXPECT_EQ(settings.settling, Settling::kByWorker);
  ASSERT_EQ(follower_.follows.size(), 2u);
  EXPECT_EQ(follower_.follows[1].settling, Settling::kByWorker);
  // Group 0 now has rule 1 alone, so key 2 goes and key 1 stays. Group 1 is past the end of a list
  // of one, so the whole record of /in/b goes.
  EXPECT_EQ(keysOf("/in/a"), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(keysOf("/in/b").empty());
}

TEST_F(ConfigReloadTest, AReloadThatIsRefusedChangesNothing) {
  ConfigReload reload(&reloader_, configFile_, &follower_, ledger_.get());
  PassSettings settings{nullptr, Settling::kInListing};
  // Debug level turns the settling from kInListing into kByWorker, so the checks below can tell a
  // kept setting from the initial one.
  write("debug", {{1}}, 0);
  reload.reload(&settings);
  const std::shared_ptr<const Config> taken = settings.config;
  // If this first reload had failed, `taken` would be null and the later comparisons with it would
  // prove nothing.
  ASSERT_NE(taken, nullptr);
  store("/in/a", 0, {1});

  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"an unknown log level", "loglevel: loud\n"},
      {"a file that does not parse", "scangroups: [\n"},
      {"a file emptied by an editor that truncates before it writes", ""},
  };
  int second = 1;
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, before the next one sets the
    // time.
    std::ofstream(configFile_, std::ios::binary | std::ios::trunc) << c.text;
    // The cases get 1, 2 and 3 s after the base, the taken file having 0, so none shares its
    // modification time with the file before it.
    fs::last_write_time(configFile_, base_ + std::chrono::seconds(second++));
    reload.reload(&settings);
    EXPECT_EQ(settings.config, taken) << c.what;
    EXPECT_EQ(settings.settling, Settling::kByWorker) << c.what;
    // The one call is from the first, taken reload; a refused one must return before it reaches
    // the watch.
    EXPECT_EQ(follower_.follows.size(), 1u) << c.what;
    EXPECT_EQ(keysOf("/in/a"), (std::vector<std::int64_t>{1})) << c.what;
  }
}

}  // namespace
}  // namespace dravel
