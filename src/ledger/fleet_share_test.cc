#include "ledger/fleet_share.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace dravel {
namespace {

std::vector<std::string> paths(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("/data/in/f" + std::to_string(i) + ".txt");
  return out;
}

std::map<std::string, int> shares(const FleetShare& share, const std::vector<std::string>& ps) {
  std::map<std::string, int> n;
  for (const std::string& p : ps) ++n[share.owner(p)];
  return n;
}

TEST(FleetShare, AloneOrWithNobodyKnownEveryFileIsOwn) {
  const FleetShare nobody;
  const FleetShare alone("a", {});
  const FleetShare listedTwice("a", {"a", "a"});
  for (const std::string& p : paths(100)) {
    EXPECT_TRUE(nobody.mine(p)) << p;
    EXPECT_TRUE(alone.mine(p)) << p;
    EXPECT_TRUE(listedTwice.mine(p)) << p;
    EXPECT_EQ(alone.owner(p), "a");
  }
  EXPECT_EQ(listedTwice.members(), std::vector<std::string>{"a"});
}

TEST(FleetShare, EveryMemberAgreesOnTheOwnerWhateverTheOrderOfTheList) {
  const FleetShare a("a", {"c", "b"});
  const FleetShare b("b", {"a", "c", "b"});
  const FleetShare c("c", {"b", "a"});
  for (const std::string& p : paths(2000)) {
    const std::string& owner = a.owner(p);
    EXPECT_EQ(b.owner(p), owner) << p;
    EXPECT_EQ(c.owner(p), owner) << p;
    // Exactly one of them takes the file for its own.
    EXPECT_EQ(int{a.mine(p)} + int{b.mine(p)} + int{c.mine(p)}, 1) << p;
  }
}

TEST(FleetShare, TheFilesAreSpreadEvenly) {
  // Names as listings give them: neighbours differ in one character, and
  // the same names in two directories belong to different members.
  struct Case {
    std::vector<std::string> members;
    int files;
  } const cases[] = {
      {{"a", "b"}, 20000},
      {{"i0", "i1", "i2", "i3"}, 20000},
      {{"host-1", "host-2", "host-3", "host-4", "host-5", "host-6", "host-7", "host-8"}, 40000},
  };
  for (const Case& c : cases) {
    const FleetShare share(c.members.front(), c.members);
    const auto n = shares(share, paths(c.files));
    ASSERT_EQ(n.size(), c.members.size());
    const double fair = double(c.files) / double(c.members.size());
    for (const auto& [member, count] : n) {
      // Far beyond chance: a binomial's deviation here is under 1 %.
      EXPECT_GT(count, 0.93 * fair) << member << " of " << c.members.size();
      EXPECT_LT(count, 1.07 * fair) << member << " of " << c.members.size();
    }
  }
  const FleetShare two("a", {"b"});
  int differ = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "/f" + std::to_string(i);
    differ += two.owner("/x" + name) != two.owner("/y" + name);
  }
  EXPECT_GT(differ, 400);
  EXPECT_LT(differ, 600);
}

TEST(FleetShare, AMemberThatComesOrGoesMovesOnlyItsOwnShare) {
  const std::vector<std::string> ps = paths(20000);
  const FleetShare four("i0", {"i1", "i2", "i3"});
  const FleetShare five("i0", {"i1", "i2", "i3", "i4"});
  const FleetShare three("i0", {"i1", "i3"});  // i2 died
  int movedToNew = 0, movedFromDead = 0;
  for (const std::string& p : ps) {
    const std::string& before = four.owner(p);
    // A newcomer takes files only for itself, about one in five.
    if (five.owner(p) != before) {
      EXPECT_EQ(five.owner(p), "i4") << p;
      ++movedToNew;
    }
    // The dead member's files go to the survivors; nobody else's move.
    if (three.owner(p) != before) {
      EXPECT_EQ(before, "i2") << p;
      ++movedFromDead;
    } else {
      EXPECT_NE(before, "i2") << p;
    }
  }
  EXPECT_GT(movedToNew, 20000 / 5 * 0.9);
  EXPECT_LT(movedToNew, 20000 / 5 * 1.1);
  EXPECT_GT(movedFromDead, 20000 / 4 * 0.9);
  EXPECT_LT(movedFromDead, 20000 / 4 * 1.1);
}

}  // namespace
}  // namespace dravel
