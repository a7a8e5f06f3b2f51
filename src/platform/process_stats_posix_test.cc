/*
 * Checks the process figures against each other and against getrlimit, since their exact values
 * differ from run to run.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "platform/process_stats.h"

namespace dravel {
namespace {

TEST(ProcessStatsTest, FiguresOfThisProcess) {
  const std::int64_t resident = processResidentBytes();
  const std::int64_t virt = processVirtualBytes();
  EXPECT_GT(resident, 0);
  EXPECT_GE(virt, resident) << "the resident part is part of the address space";

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // An unlimited process is reported as 2^53 rather than RLIM_INFINITY, so only a real limit is
  // compared.
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(processMaxDescriptors(), static_cast<std::int64_t>(limit.rlim_cur));
  }
  EXPECT_GE(processMaxDescriptors(), processOpenDescriptors());

  // Processor time only grows, and work makes it grow.
  const double before = processCpuSeconds();
  ASSERT_GE(before, 0);
  // volatile keeps the compiler from dropping the loop that burns the time.
  volatile std::uint64_t sink = 0;
  double after = before;
  // Processor time may advance in coarse steps, so work repeats until it moves, for 1000 rounds at
  // most.
  for (int round = 0; round < 1000 && after == before; ++round) {
    for (int i = 0; i < 1000000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    after = processCpuSeconds();
  }
  EXPECT_GT(after, before);
}

}  // namespace
}  // namespace dravel
