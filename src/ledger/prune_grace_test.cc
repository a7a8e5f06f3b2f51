/*
 * Feeds series of listing times to missedAgain() and checks when a record may go: both the count
 * of listings and the time since the first must be reached. A second test pins the defaults and
 * the cap ofSeconds() puts on huge values.
 */
#include "ledger/prune_grace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace dravel {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// With a grace of 300 s, listings at 0, 100 and 300 end it, since the third comes 300 - 0 seconds
// after the first; at 0, 60 and 120 the count is reached but only 120 s have passed.
TEST(PruneGrace, ARecordGoesAfterEnoughListingsAndTimeBoth) {
  struct Case {
    const char* what;
    PruneGrace grace;
    std::vector<int> listedAtSeconds;  // listings in a row that miss the file
    bool over;                         // after the last of them
  } const cases[] = {
      {"at once: the first listing", PruneGrace::atOnce(), {0}, true},
      {"one listing is not three", PruneGrace::ofSeconds(0), {0}, false},
      {"two listings are not three", PruneGrace::ofSeconds(0), {0, 1}, false},
      {"three listings, no time asked", PruneGrace::ofSeconds(0), {0, 1, 2}, true},
      {"three listings within the time", PruneGrace::ofSeconds(300), {0, 60, 120}, false},
      {"many listings, still within", PruneGrace::ofSeconds(300), {0, 1, 2, 3, 4, 299}, false},
      {"three listings and the time", PruneGrace::ofSeconds(300), {0, 100, 300}, true},
      {"the time but two listings", PruneGrace::ofSeconds(5), {0, 600}, false},
      {"below zero counts as zero", PruneGrace::ofSeconds(-7), {0, 0, 0}, true},
  };
  // Listing times are offsets from this one moment, so no case has to sleep.
  const auto start = steady_clock::now();
  for (const Case& c : cases) {
    Missing missing;
    bool over = false;
    // Each call overwrites the answer, so only the last listing's counts.
    for (int at : c.listedAtSeconds) over = missedAgain(missing, c.grace, start + seconds(at));
    EXPECT_EQ(over, c.over) << c.what;
    EXPECT_EQ(missing.listings, static_cast<int>(c.listedAtSeconds.size())) << c.what;
    // Later listings must not move the start of the grace.
    EXPECT_EQ(missing.since, start + seconds(c.listedAtSeconds.front())) << c.what;
  }
}

TEST(PruneGrace, TheDefaultIsThreeListingsAndFiveMinutes) {
  const PruneGrace grace;
  EXPECT_EQ(grace.listings, 3);
  EXPECT_EQ(grace.after, std::chrono::minutes(5));
  EXPECT_EQ(PruneGrace::ofSeconds(300).after, grace.after);
  // A value beyond any service's life stays a sum the clock can hold.
  const auto far = PruneGrace::ofSeconds(1LL << 62).after;
  EXPECT_GT(far, std::chrono::hours(24 * 365));
  EXPECT_GT(steady_clock::now() + far, steady_clock::now());
}

}  // namespace
}  // namespace dravel
