// One scan pass over a directory of 100,000 files that are all excluded or
// already in flight, next to a bare readdir+fstatat loop over the same
// directory: the pass should cost little more than listing it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "scan/source_scan.h"

namespace dravel {
namespace {

constexpr int kFiles = 100000;

const std::string& fixtureDir() {
  static const std::string dir = [] {
    std::string d = "/tmp/dravel-scan-bench";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = d + "/f" + std::to_string(i) + (i % 2 ? ".tmp" : ".dat");
      int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) close(fd);
    }
    std::atexit([] { std::filesystem::remove_all("/tmp/dravel-scan-bench"); });
    return d;
  }();
  return dir;
}

void BM_BareReaddirFstatat(benchmark::State& state) {
  const std::string& dir = fixtureDir();
  for (auto _ : state) {
    DIR* d = opendir(dir.c_str());
    std::int64_t total = 0;
    while (dirent* e = readdir(d)) {
      struct stat st;
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += st.st_size;
    }
    closedir(d);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_BareReaddirFstatat)->Unit(benchmark::kMillisecond);

// Half the names are excluded by a top-level mask, the other half are in
// flight, so nothing is queued: the cost is listing, sorting and testing.
void BM_ScanPassNothingQueued(benchmark::State& state) {
  const std::string& dir = fixtureDir();
  Config cfg;
  cfg.GlobalExcludeMasks = {"*.tmp"};
  auto group = std::make_shared<ScanGroup>();
  group->SrcDirs = {dir};
  BoundedQueue<processingItem> queue(1000);
  processingCache cache;
  for (int i = 0; i < kFiles; i += 2) cache.add(dir + "/f" + std::to_string(i) + ".dat");
  ScanSemaphore tokens(1);
  ScanContext ctx{&cfg, &queue, &cache, &tokens};
  for (auto _ : state) {
    tokens.acquire();
    processScanGroup(ctx, group);
  }
  if (queue.size() != 0) state.SkipWithError("something was queued");
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ScanPassNothingQueued)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dravel

BENCHMARK_MAIN();
