/*
 * Compares the complete text from renderPrometheusText with a literal, which pins the order of
 * families, samples and labels as well as every line feed.
 */
#include "http/prometheus_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dravel {
namespace {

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
  // 12345678901 must print without an exponent although it is held as a double. A sample without
  // labels gets no braces, and a family without samples still gets its HELP and TYPE lines.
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

TEST(PrometheusTextTest, EscapesAndSpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<MetricFamily> families = {
      {"m",
       "back\\slash\nnew \"quoted\"",
       MetricType::kGauge,
       {{{{"mode", "a\"b\\c\nd"}}, std::nan("")}, {{{"mode", "x"}}, inf}, {{{"mode", "y"}}, -inf}}},
  };
  // Quotes stay as they are in help text but are escaped in a label value, while backslash and
  // line feed are escaped in both.
  EXPECT_EQ(renderPrometheusText(families),
            "# HELP m back\\\\slash\\nnew \"quoted\"\n"
            "# TYPE m gauge\n"
            "m{mode=\"a\\\"b\\\\c\\nd\"} NaN\n"
            "m{mode=\"x\"} +Inf\n"
            "m{mode=\"y\"} -Inf\n");
}

}  // namespace
}  // namespace dravel
