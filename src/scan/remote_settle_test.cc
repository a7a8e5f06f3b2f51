#include "scan/remote_settle.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

using std::chrono::seconds;

RemoteEntry file(const char* name, std::int64_t size, std::int64_t mtime) {
  return RemoteEntry{name, size, mtime, true};
}

TEST(RemoteSettle, NeedsTwoEqualListingsAndMinAge) {
  RemoteSettle s;
  const auto t0 = RemoteSettle::Clock::time_point{} + seconds(1000);
  // Seen once: never settled, whatever min_age says.
  EXPECT_EQ(s.observe("d", {file("a", 10, 5)}, seconds(0), t0), std::vector<bool>{false});
  EXPECT_EQ(s.observe("d", {file("a", 10, 5)}, seconds(0), t0 + seconds(1)),
            std::vector<bool>{true});
  // Growing: starts over at each change.
  RemoteSettle g;
  EXPECT_EQ(g.observe("d", {file("b", 1, 5)}, seconds(3), t0), std::vector<bool>{false});
  EXPECT_EQ(g.observe("d", {file("b", 2, 6)}, seconds(3), t0 + seconds(2)),
            std::vector<bool>{false});
  EXPECT_EQ(g.observe("d", {file("b", 2, 6)}, seconds(3), t0 + seconds(4)),
            std::vector<bool>{false});  // two listings, but only 2 s unchanged
  EXPECT_EQ(g.observe("d", {file("b", 2, 6)}, seconds(3), t0 + seconds(5)),
            std::vector<bool>{true});
  // The same mtime with another size is a change too.
  EXPECT_EQ(g.observe("d", {file("b", 3, 6)}, seconds(0), t0 + seconds(6)),
            std::vector<bool>{false});
}

TEST(RemoteSettle, ForgetsUnlistedAndRestartedFiles) {
  RemoteSettle s;
  const auto t0 = RemoteSettle::Clock::time_point{} + seconds(1000);
  s.observe("d", {file("a", 1, 1), file("b", 1, 1)}, seconds(0), t0);
  EXPECT_EQ(s.observe("d", {file("a", 1, 1), file("b", 1, 1)}, seconds(0), t0),
            (std::vector<bool>{true, true}));
  s.observe("d", {file("a", 1, 1)}, seconds(0), t0);  // b gone
  s.restart("d", "a");
  EXPECT_EQ(s.observe("d", {file("a", 1, 1), file("b", 1, 1)}, seconds(0), t0),
            (std::vector<bool>{false, false}));
  // Other directories are apart.
  EXPECT_EQ(s.observe("e", {file("a", 1, 1)}, seconds(0), t0), std::vector<bool>{false});
}

}  // namespace
}  // namespace dravel
