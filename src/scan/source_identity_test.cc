/*
 * Runs sequences of listings through judgeListing and checks all three flags of every verdict.
 * Each table case feeds one SourceSeen in order, so the verdict expected of a listing depends on
 * those before it. The second test goes through SourceIdentities to show that paths keep separate
 * state. Times are offsets added to a single start, so no test sleeps.
 */
#include "scan/source_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace dravel {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr DirectoryMark kFirst{1, 100};
// Same device as kFirst, so just the inode tells the two apart.
constexpr DirectoryMark kMountPoint{1, 200};  // what shows while the share is away
constexpr DirectoryMark kThird{2, 300};

struct Listing {
  DirectoryMark mark;
  bool listedAny;
  // Seconds after the common start; they must not decrease within a case.
  int atSeconds;
  ListingVerdict want;
};

ListingVerdict verdict(bool mayPrune, bool replaced, bool away) {
  ListingVerdict v;
  v.mayPrune = mayPrune;
  v.replaced = replaced;
  v.away = away;
  return v;
}

TEST(SourceIdentity, ListingsOfAnotherDirectoryOrOfNothingPruneNothing) {
  const ListingVerdict prunes = verdict(true, false, false);
  // An empty listing of the right directory: nothing is pruned, yet it is neither replaced nor
  // away.
  const ListingVerdict keepsEmpty = verdict(false, false, false);
  struct Case {
    const char* what;
    std::vector<Listing> listings;  // in order; each checked
  } const cases[] = {
      {"the same directory each time", {{kFirst, true, 0, prunes}, {kFirst, true, 60, prunes}}},
      {"an empty listing, first or later",
       {{kFirst, false, 0, keepsEmpty}, {kFirst, true, 1, prunes}, {kFirst, false, 2, keepsEmpty}}},
      {"a share away for a moment and back",
       {{kFirst, true, 0, prunes},
        {kMountPoint, false, 1, verdict(false, true, true)},
        {kMountPoint, true, 2, verdict(false, false, true)},
        {kFirst, true, 3, verdict(true, true, false)}}},
      {"another directory for good is taken after the grace",
       {{kFirst, true, 0, prunes},
        {kThird, true, 10, verdict(false, true, true)},
        {kThird, true, 100, verdict(false, false, true)},
        {kThird, true, 309, verdict(false, false, true)},  // three listings, not yet the time
        {kThird, true, 310, prunes},
        {kThird, true, 320, prunes}}},
      {"a third directory starts the grace anew",
       {{kFirst, true, 0, prunes},
        {kMountPoint, true, 10, verdict(false, true, true)},
        {kMountPoint, true, 200, verdict(false, false, true)},
        {kThird, true, 400, verdict(false, true, true)},
        {kThird, true, 500, verdict(false, false, true)},
        {kThird, true, 600, verdict(false, false, true)},
        {kThird, true, 700, prunes}}},
      {"the first back before the grace keeps its records",
       {{kFirst, true, 0, prunes},
        {kThird, true, 10, verdict(false, true, true)},
        {kThird, true, 20, verdict(false, false, true)},
        {kFirst, true, 30, verdict(true, true, false)},
        {kThird, true, 400, verdict(false, true, true)},  // away again: a new grace
        {kThird, true, 500, verdict(false, false, true)}}},
  };
  const auto start = steady_clock::now();
  // With 300 s, kThird first found at 10 s is still away at 309 s and taken at 310 s. In the case
  // with two strangers kThird shows up at 400 s, so it is taken at 700 s and the time of
  // kMountPoint before it counts for nothing.
  const PruneGrace grace = PruneGrace::ofSeconds(300);
  for (const Case& c : cases) {
    // Fresh for each case, kept across its listings.
    SourceSeen seen;
    for (std::size_t i = 0; i < c.listings.size(); ++i) {
      const Listing& l = c.listings[i];
      const ListingVerdict got =
          judgeListing(seen, l.mark, l.listedAny, grace, start + seconds(l.atSeconds));
      EXPECT_EQ(got.mayPrune, l.want.mayPrune) << c.what << ", listing " << i;
      EXPECT_EQ(got.replaced, l.want.replaced) << c.what << ", listing " << i;
      EXPECT_EQ(got.away, l.want.away) << c.what << ", listing " << i;
    }
  }
}

TEST(SourceIdentity, EachSourcePathIsJudgedOnItsOwn) {
  SourceIdentities sources;
  const auto now = steady_clock::now();
  const PruneGrace grace;
  EXPECT_TRUE(sources.judge("/in/a", kFirst, true, grace, now).mayPrune);
  EXPECT_TRUE(sources.judge("/in/b", kThird, true, grace, now).mayPrune);
  // The records of /in/a belong to kFirst by now, so kThird is a stranger there, while the same
  // mark keeps pruning under /in/b, where it came first.
  const ListingVerdict a = sources.judge("/in/a", kThird, true, grace, now);
  EXPECT_FALSE(a.mayPrune);
  EXPECT_TRUE(a.replaced);
  EXPECT_TRUE(sources.judge("/in/b", kThird, true, grace, now).mayPrune);
}

}  // namespace
}  // namespace dravel
