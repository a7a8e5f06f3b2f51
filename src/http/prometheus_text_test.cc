/*
 * Compares the rendered Prometheus text with complete expected strings, so line order, spacing and
 * escaping are all fixed. The first two tests build metric families by hand; the last fills a real
 * latency histogram and renders what it collects, which also checks the bucket bounds and the
 * label order.
 */
#include "http/prometheus_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "metrics/latency_histogram.h"

namespace dravel {
namespace {

// A large count must print in full, without an exponent, and a sample without labels gets no
// braces. A family that has no samples still writes its HELP and TYPE lines.
TEST(PrometheusTextTest, FamiliesSamplesAndLabels) {
  std::vector<MetricFamily> families = {
      {"dravel_files_total",
       "Files a rule handled.",
       MetricType::kCounter,
       {{{{"group", "0"}, {"rule", "-1"}, {"mode", "copy"}}, 3},
        {{{"group", "1"}, {"rule", "2"}, {"mode", "exec"}}, 12345678901}}},
      {"up", "Plain.", MetricType::kGauge, {{{}, 0.25}}},
      {"empty", "No samples yet.", MetricType::kCounter, {}},
  };
  EXPECT_EQ(renderPrometheusText(families),
            "# HELP dravel_files_total Files a rule handled.\n"
            "# TYPE dravel_files_total counter\n"
            "dravel_files_total{group=\"0\",rule=\"-1\",mode=\"copy\"} 3\n"
            "dravel_files_total{group=\"1\",rule=\"2\",mode=\"exec\"} 12345678901\n"
            "# HELP up Plain.\n"
            "# TYPE up gauge\n"
            "up 0.25\n"
            "# HELP empty No samples yet.\n"
            "# TYPE empty counter\n");
}

// The same quote character is left alone in the help text but escaped in a label value, while
// backslash and line feed are escaped in both.
TEST(PrometheusTextTest, EscapesAndSpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<MetricFamily> families = {
      {"m",
       "back\\slash\nnew \"quoted\"",
       MetricType::kGauge,
       {{{{"mode", "a\"b\\c\nd"}}, std::nan("")}, {{{"mode", "x"}}, inf}, {{{"mode", "y"}}, -inf}}},
  };
  EXPECT_EQ(renderPrometheusText(families),
            "# HELP m back\\\\slash\\nnew \"quoted\"\n"
            "# TYPE m gauge\n"
            "m{mode=\"a\\\"b\\\\c\\nd\"} NaN\n"
            "m{mode=\"x\"} +Inf\n"
            "m{mode=\"y\"} -Inf\n");
}

TEST(PrometheusTextTest, AHistogramShowsItsBucketsSumAndCount) {
  LatencyHistogram h;
  // The three observations fall in different places: 3 ms first counts at the 0.005 bound, 750 ms
  // at the bound of 1 second, and 90 s is above the largest finite bound, so only +Inf includes
  // it.
  h.observe(std::chrono::milliseconds(3));
  h.observe(std::chrono::milliseconds(750));
  h.observe(std::chrono::seconds(90));
  MetricFamily f{"dravel_delivery_latency_seconds", "Latency.", MetricType::kHistogram, {}};
  h.collect({{"group", "in"}, {"rule", "1"}, {"mode", "copy"}}, &f.samples);
  const std::string labels = "group=\"in\",rule=\"1\",mode=\"copy\"";
  std::string want =
      "# HELP dravel_delivery_latency_seconds Latency.\n"
      "# TYPE dravel_delivery_latency_seconds histogram\n";
  // Counts are cumulative: each bucket includes all below it, so they never fall, and +Inf equals
  // the total count.
  const std::pair<const char*, int> buckets[] = {
      {"0.001", 0}, {"0.0025", 0}, {"0.005", 1}, {"0.01", 1}, {"0.025", 1}, {"0.05", 1},
      {"0.1", 1},   {"0.25", 1},   {"0.5", 1},   {"1", 2},    {"2.5", 2},   {"5", 2},
      {"10", 2},    {"30", 2},     {"60", 2},    {"+Inf", 3}};
  for (const auto& [le, n] : buckets) {
    // The le label comes after the labels passed to collect().
    want += "dravel_delivery_latency_seconds_bucket{" + labels + ",le=\"" + le + "\"} " +
            std::to_string(n) + "\n";
  }
  // The sum is in seconds: 0.003 + 0.75 + 90.
  want += "dravel_delivery_latency_seconds_sum{" + labels + "} 90.753\n";
  want += "dravel_delivery_latency_seconds_count{" + labels + "} 3\n";
  EXPECT_EQ(renderPrometheusText({f}), want);
}

}  // namespace
}  // namespace dravel
