/*
 * Calls the note functions and checks what a scrape then shows. The figures are process-wide and
 * outlast each registry, so a test first notes the state it is about to check.
 */
#include "metrics/service_identity.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace dravel {
namespace {

// {family name: its samples}, from a registry of these families alone.
std::map<std::string, std::vector<MetricSample>> scrape() {
  MetricsRegistry r;
  registerServiceIdentityMetrics(r);
  std::map<std::string, std::vector<MetricSample>> out;
  // The loop variable is a non-const reference into the gathered vector, so the samples can be
  // moved out instead of copied.
  for (MetricFamily& f : r.collect()) out[f.name] = std::move(f.samples);
  return out;
}

TEST(ServiceIdentityTest, BuildInfoCarriesVersionAndCommit) {
  noteBuildInfo("1.2.3", "abc1234-modified");
  const auto got = scrape();
  ASSERT_EQ(got.at("dravel_build_info").size(), 1u);
  const MetricSample& s = got.at("dravel_build_info")[0];
  EXPECT_EQ(s.value, 1);
  EXPECT_EQ(s.labels, (MetricLabels{{"version", "1.2.3"}, {"commit", "abc1234-modified"}}));
}

TEST(ServiceIdentityTest, ARefusedReloadKeepsTheLastSuccessTime) {
  // A fixed time makes the expected value exact: 1800000000 seconds after the epoch is 1.8e9.
  const auto at = std::chrono::system_clock::time_point{} + std::chrono::seconds(1800000000);
  noteConfigLoad(true, at);
  auto got = scrape();
  EXPECT_EQ(got.at("dravel_config_last_reload_successful").at(0).value, 1);
  EXPECT_EQ(got.at("dravel_config_last_reload_success_timestamp_seconds").at(0).value, 1.8e9);

  // Were the failed load stamped too, the time below would be 1.8e9 + 60.
  noteConfigLoad(false, at + std::chrono::seconds(60));
  got = scrape();
  EXPECT_EQ(got.at("dravel_config_last_reload_successful").at(0).value, 0);
  EXPECT_EQ(got.at("dravel_config_last_reload_success_timestamp_seconds").at(0).value, 1.8e9);

  // 120500 ms is 120.5 s, which shows that fractions of a second are kept; a double holds this sum
  // exactly, so plain equality works.
  noteConfigLoad(true, at + std::chrono::milliseconds(120500));
  got = scrape();
  EXPECT_EQ(got.at("dravel_config_last_reload_successful").at(0).value, 1);
  EXPECT_EQ(got.at("dravel_config_last_reload_success_timestamp_seconds").at(0).value,
            1.8e9 + 120.5);
}

}  // namespace
}  // namespace dravel
