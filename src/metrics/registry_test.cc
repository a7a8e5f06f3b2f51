/*
 * Gathers from local registries to check order, replacement and fresh reads, then feeds rule
 * outcomes to the process-wide metrics and reads the series back. The outcome tests share one set
 * that lives as long as the process, so each has a label set of its own and can compare exact
 * totals.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include "metrics/service_metrics.h"

namespace dravel {
namespace {

TEST(MetricsRegistryTest, CollectsInOrderAndReadsCurrentValues) {
  MetricsRegistry r;
  Counter c;
  LevelGauge level;
  double fed = 1.5;
  r.addCounter("c_total", "a counter", &c);
  r.addGauge("level", "a level", &level);
  // The lambda holds fed by reference, so the gather must return the 7.25 assigned later; a value
  // read at registration would give 1.5.
  r.addGauge("fed", "read by a function", [&fed] { return fed; });
  c.add(3);
  level.add(2);
  // sub() steps by 1 by default, so the level ends at 2 - 1 = 1.
  level.sub();
  fed = 7.25;
  const auto families = r.collect();
  ASSERT_EQ(families.size(), 3u);
  EXPECT_EQ(families[0].name, "c_total");
  EXPECT_EQ(families[0].type, MetricType::kCounter);
  EXPECT_EQ(families[0].samples.at(0).value, 3);
  EXPECT_EQ(families[1].samples.at(0).value, 1);
  EXPECT_EQ(families[2].samples.at(0).value, 7.25);
}

TEST(MetricsRegistryTest, RegisteringANameAgainReplacesIt) {
  MetricsRegistry r;
  r.addGauge("g", "first", [] { return 1.0; });
  r.addGauge("h", "other", [] { return 2.0; });
  r.addGauge("g", "second", [] { return 3.0; });
  const auto families = r.collect();
  ASSERT_EQ(families.size(), 2u);
  // The new entry takes the place of the one it replaces: g stays ahead of h although it was
  // registered last.
  EXPECT_EQ(families[0].help, "second");
  EXPECT_EQ(families[0].samples.at(0).value, 3.0);
}

TEST(ServiceMetricsTest, RuleOutcomes) {
  noteRuleOutcome(7, 3, "copy", true, false, 100);
  noteRuleOutcome(7, 3, "copy", true, true, 50);
  noteRuleOutcome(7, 3, "copy", false, false, 999);  // skipped: not counted
  // The numeric group becomes the label "7" both here and in noteRuleOutcome(), so the two meet in
  // one series. The second call was handled and failed at once, which gives 2 files, 100 + 50 =
  // 150 bytes and 1 failure.
  RuleSeries& s = serviceMetrics().rules.get(7, 3, "copy");
  EXPECT_EQ(s.files.value(), 2u);
  EXPECT_EQ(s.bytes.value(), 150u);
  EXPECT_EQ(s.failures.value(), 1u);
}

TEST(ServiceMetricsTest, ADeliveryStampsItsTimeAndLatency) {
  RuleSeries& s = serviceMetrics().rules.get("stamped", 1, "copy");
  noteRuleOutcome("stamped", 1, "copy", false, true, 10, std::chrono::seconds(1));
  EXPECT_EQ(s.lastSuccess.value(), 0) << "a failure is no success";
  EXPECT_EQ(s.latency.count(), 0u) << "nor does it count as delivered";

  // Read before the deliveries, this is a lower bound for the stamp they leave.
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  noteRuleOutcome("stamped", 1, "copy", true, false, 10, std::chrono::milliseconds(20));
  noteRuleOutcome("stamped", 1, "copy", true, false, 10);  // latency unknown
  EXPECT_GE(s.lastSuccess.value(), before);
  EXPECT_EQ(s.latency.count(), 1u);
  EXPECT_EQ(s.files.value(), 2u);
}

}  // namespace
}  // namespace dravel
