#include "metrics/rule_series.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace dravel {
namespace {

TEST(RuleSeriesSetTest, OneSeriesPerLabelSetSortedByGroupRuleMode) {
  RuleSeriesSet set;
  RuleSeries& a = set.get(1, 10, "copy");
  RuleSeries& b = set.get(0, 20, "move");
  RuleSeries& c = set.get(0, -5, "exec");
  RuleSeries& d = set.get(0, 20, "exec");
  EXPECT_EQ(&set.get(1, 10, "copy"), &a);
  EXPECT_EQ(&set.get(0, 20, "move"), &b);
  EXPECT_NE(&b, &d);
  const std::vector<const RuleSeries*> all = set.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], &c);
  EXPECT_EQ(all[1], &d);
  EXPECT_EQ(all[2], &b);
  EXPECT_EQ(all[3], &a);
}

// Many threads finding and adding label sets at once: each set is made once
// and no count is lost (TSan watches the lock-free lookup).
TEST(RuleSeriesSetTest, ConcurrentUseCountsEveryAdd) {
  RuleSeriesSet set;
  constexpr int kThreads = 8;
  constexpr int kRules = 50;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&set] {
      for (int round = 0; round < kRounds; ++round) {
        for (int r = 0; r < kRules; ++r) set.get(r % 3, r, "copy").files.add();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto all = set.all();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kRules));
  for (const RuleSeries* s : all) EXPECT_EQ(s->files.value(), std::uint64_t{kThreads * kRounds});
}

}  // namespace
}  // namespace dravel
