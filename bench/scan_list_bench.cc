// listDirectory over 100,000 entries against the least a listing with sizes
// can do: a bare readdir + fstatat loop that keeps nothing. Prints the ratios
// of CPU time (all threads) and of wall time.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace {

// Both the number of entries created and the number listDirectory must return, so the listing may
// not include the dot entries.
constexpr int kEntries = 100000;

std::string listDir;
// Filled by timed() under each benchmark's short name and read by main for the ratio.
std::map<std::string, double> secondsPerRun;

void makeDirectory() {
  char tmpl[] = "/tmp/dravel-bench-scan-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  listDir = tmpl;
  std::vector<int> order(kEntries);
  std::iota(order.begin(), order.end(), 0);
  // Creation order is shuffled so that it does not follow the names, which would flatter a listing
  // that sorts. The seed is fixed to keep runs comparable.
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  char name[64];
  for (int i : order) {
    // Mostly regular files, like a busy source directory, plus a few others.
    std::snprintf(name, sizeof name, "%s/incoming-%08d.dat", listDir.c_str(), i);
    // Makes 1000 of the 100,000 entries directories. Among the files, those whose index divides by
    // 7 get 7 bytes and the rest stay empty: 7 has content, 8 has none, 700 is a directory.
    if (i % 100 == 0) {
      ::mkdir(name, 0755);
    } else {
      const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) std::abort();
      if (i % 7 == 0 && ::write(fd, "payload", 7) != 7) std::abort();
      ::close(fd);
    }
  }
}

// CPU time of the process (the listing's helper threads included), system
// time included: the machine is shared, and waiting for a core says nothing
// about the code. Wall time is kept too, which the helpers shorten.
double seconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::map<std::string, double> wallPerRun;

template <typename F>
void timed(benchmark::State& state, const std::string& name, F&& body) {
  double total = 0, wall = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const double start = seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wallStart = seconds(CLOCK_MONOTONIC);
    body(state);
    total += seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
    wall += seconds(CLOCK_MONOTONIC) - wallStart;
    ++runs;
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  secondsPerRun[name] = total / static_cast<double>(runs);
  wallPerRun[name] = wall / static_cast<double>(runs);
}

void BM_BareReaddirFstatat(benchmark::State& state) {
  timed(state, "bare", [](benchmark::State& s) {
    DIR* d = ::opendir(listDir.c_str());
    if (d == nullptr) return s.SkipWithError("opendir failed");
    std::int64_t total = 0;
    struct stat st;
    while (const struct dirent* de = ::readdir(d)) {
      // Symbolic links are not followed, so the link's own size would count. The sum exists only
      // to give the loop a result that DoNotOptimize can hold on to.
      if (::fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total += st.st_size;
    }
    ::closedir(d);
    benchmark::DoNotOptimize(total);
  });
}

void BM_ListDirectory(benchmark::State& state) {
  timed(state, "listDirectory", [](benchmark::State& s) {
    // A new vector for each run, so the cost of growing it to 100,000 entries is part of the
    // figure. The bare loop stores nothing and has no such cost.
    std::vector<dravel::DirEntry> entries;
    if (!dravel::listDirectory(listDir, &entries).ok() || entries.size() != kEntries) {
      s.SkipWithError("listing failed");
    }
    benchmark::DoNotOptimize(entries.data());
  });
}

// At least two seconds of measuring each, to steady the averages that the ratio is made of.
BENCHMARK(BM_BareReaddirFstatat)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ListDirectory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  makeDirectory();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (secondsPerRun.count("bare") != 0 && secondsPerRun.count("listDirectory") != 0) {
    std::printf(
        "listDirectory / bare readdir+fstatat over %d entries: %.1f ms / %.1f ms CPU = %.2f\n",
        kEntries, secondsPerRun["listDirectory"] * 1e3, secondsPerRun["bare"] * 1e3,
        secondsPerRun["listDirectory"] / secondsPerRun["bare"]);
    std::printf("  wall: %.1f ms / %.1f ms = %.2f\n", wallPerRun["listDirectory"] * 1e3,
                wallPerRun["bare"] * 1e3, wallPerRun["listDirectory"] / wallPerRun["bare"]);
  }
  std::filesystem::remove_all(listDir);
  return 0;
}
