/*
 * Feeds known durations to a histogram and checks the samples a scrape would get. samplesOf
 * flattens them into a map keyed by suffix and le, so that an expectation can name its bucket by
 * the text of the bound. One test covers values on and around the bounds, the other a histogram
 * that has observed nothing.
 */
#include "metrics/latency_histogram.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace dravel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// {sample name with its le, or the suffix alone: value}
std::map<std::string, double> samplesOf(const LatencyHistogram& h) {
  std::vector<MetricSample> out;
  h.collect({{"rule", "1"}}, &out);
  std::map<std::string, double> byName;
  for (const MetricSample& s : out) {
    EXPECT_EQ(s.labels.at(0), (std::pair<std::string, std::string>{"rule", "1"}));
    std::string name = s.suffix;
    if (s.suffix == "_bucket") {
      EXPECT_EQ(s.labels.size(), 2u);
      EXPECT_EQ(s.labels.back().first, "le") << "le comes after the family's labels";
      name += "{" + s.labels.back().second + "}";
    } else {
      EXPECT_EQ(s.labels.size(), 1u);
    }
    // emplace refuses a name that is already there, so a sample given out twice fails here.
    EXPECT_TRUE(byName.emplace(name, s.value).second) << name;
  }
  return byName;
}

TEST(LatencyHistogramTest, BucketsAreCumulativeAndBoundsInclusive) {
  LatencyHistogram h;
  h.observe(milliseconds(1));     // on the first bound: in it
  h.observe(microseconds(1001));  // just above: the next one
  h.observe(nanoseconds(0));      // the first bucket
  h.observe(nanoseconds(-5));     // a clock that went back: counted as 0
  h.observe(milliseconds(700));   // le=1
  h.observe(seconds(60));         // the last bound
  h.observe(seconds(61));         // only +Inf
  const auto got = samplesOf(h);
  // The 15 bounds, then +Inf, _sum and _count: 18 samples.
  EXPECT_EQ(got.size(), LatencyHistogram::kBounds.size() + 3);
  // The 1 ms, 0 and -5 ns observations make 3; 1.001 ms brings 4 at 0.0025, 700 ms 5 at 1, 60 s 6
  // at 60, and 61 s 7 at +Inf.
  EXPECT_EQ(got.at("_bucket{0.001}"), 3);
  EXPECT_EQ(got.at("_bucket{0.0025}"), 4);
  EXPECT_EQ(got.at("_bucket{0.5}"), 4);
  EXPECT_EQ(got.at("_bucket{1}"), 5);
  EXPECT_EQ(got.at("_bucket{30}"), 5);
  EXPECT_EQ(got.at("_bucket{60}"), 6);
  EXPECT_EQ(got.at("_bucket{+Inf}"), 7);
  EXPECT_EQ(got.at("_count"), 7);
  EXPECT_EQ(h.count(), 7u);
  EXPECT_DOUBLE_EQ(got.at("_sum"), 0.001 + 0.001001 + 0.7 + 60 + 61);
}

TEST(LatencyHistogramTest, AnEmptyHistogramShowsEveryBucketAtZero) {
  const auto got = samplesOf(LatencyHistogram{});
  for (double bound : LatencyHistogram::kBounds) {
    std::string le = std::to_string(bound);
    // to_string prints six decimals, while the labels carry no trailing zeros: 0.002500 is cut to
    // 0.0025, and 10.000000 to "10." and then, by the next line, to 10.
    le.erase(le.find_last_not_of('0') + 1);
    if (le.back() == '.') le.pop_back();
    EXPECT_EQ(got.at("_bucket{" + le + "}"), 0) << le;
  }
  EXPECT_EQ(got.at("_bucket{+Inf}"), 0);
  EXPECT_EQ(got.at("_sum"), 0);
  EXPECT_EQ(got.at("_count"), 0);
}

}  // namespace
}  // namespace dravel
