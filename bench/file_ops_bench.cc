// Fingerprint and copy throughput on a 256 MiB file, next to md5sum and cp on
// the same file in the same run. The file is read once first so every
// contender works from the page cache. The machine is shared, so after the
// usual benchmark table the contenders run again in interleaved rounds
// (dirty pages flushed before each) and the medians are compared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "process/file_ops.h"
#include "process/md5.h"

namespace {

// Must stay a whole number of the 1 MiB blocks makeSource writes (256 here), or the file would
// come out longer than the size the throughput figures divide by.
constexpr std::int64_t kFileSize = 256LL << 20;

std::string workDir;
std::string srcPath;
std::string dstPath;

// Has to run before the first benchmark, since it sets the three paths that the contenders read.
void makeSource() {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/dravel-bench-ops-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  workDir = tmpl;
  srcPath = workDir + "/src.bin";
  dstPath = workDir + "/dst.bin";
  const int fd = ::open(srcPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  std::vector<unsigned char> block(1 << 20);
  // An xorshift generator needs a non-zero start, as zero would yield only zeros. The state
  // carries on from block to block, so the blocks are not copies of one another, while the fixed
  // start gives the same file in every run.
  std::uint64_t x = 88172645463325252ULL;
  for (std::int64_t done = 0; done < kFileSize; done += static_cast<std::int64_t>(block.size())) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
    // A short write counts as a failure too, so the file cannot silently end up smaller than
    // kFileSize.
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  ::close(fd);
  std::string warm;
  if (!dravel::hash_file_md5(srcPath, &warm).ok()) std::abort();
}

bool hashOurs() {
  std::string hex;
  const bool ok = dravel::hash_file_md5(srcPath, &hex).ok();
  benchmark::DoNotOptimize(hex);
  return ok;
}
// std::system waits for the command, which puts its CPU time among the waited-for children that
// cpuNow reads. The time measured includes starting a shell and the program.
bool hashMd5sum() { return std::system(("md5sum " + srcPath + " >/dev/null").c_str()) == 0; }
bool copyOurs() { return dravel::copyFile(srcPath, dstPath).ok(); }
bool copyCp() { return std::system(("cp " + srcPath + " " + dstPath).c_str()) == 0; }

// Copies start with no destination and no dirty pages from the last one.
void prepareCopy() {
  ::unlink(dstPath.c_str());
  ::sync();
}

// Runs one contender under the library's clock. Unlinking and syncing before a copy happen with
// the clock paused, so a copy does not pay for writing back the pages of the one before.
void timed(benchmark::State& state, bool (*body)(), bool isCopy) {
  for (auto _ : state) {
    if (isCopy) {
      state.PauseTiming();
      prepareCopy();
      state.ResumeTiming();
    }
    if (!body()) state.SkipWithError("operation failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_HashFileMd5(benchmark::State& state) { timed(state, hashOurs, false); }
void BM_Md5sumCommand(benchmark::State& state) { timed(state, hashMd5sum, false); }
void BM_CopyFile(benchmark::State& state) { timed(state, copyOurs, true); }
void BM_CpCommand(benchmark::State& state) { timed(state, copyCp, true); }

// Real time is used because the two commands work in child processes, whose CPU time the
// benchmark's own thread clock does not see. The count is fixed at 3, so the library does not
// search for one with 256 MiB operations.
BENCHMARK(BM_HashFileMd5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Md5sumCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One contender with its samples: each round adds one value to both vectors, so they stay equally
// long.
struct Contender {
  const char* name;
  bool (*body)();
  bool isCopy;
  std::vector<double> seconds;
  std::vector<double> cpuSeconds;  // this thread's, or the child's for commands
};

// CPU time, user and system, of this thread plus all waited-for children.
double cpuNow() {
  // The difference of two calls suits both kinds of contender. For work done in this thread the
  // children's part stays the same and cancels out; for a command nearly all of the growth is in
  // the children's part.
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  auto tv = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9 + tv(ru.ru_utime) +
         tv(ru.ru_stime);
}

// Takes a copy because sorting would disturb the caller's round order. The list must not be empty.
// With 7 values index 3 is the true middle; an even count gives the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compareInRounds(int rounds) {
  // Order matters: the report below takes the entries in pairs, ours first and its rival right
  // after.
  Contender c[] = {{"hash_file_md5", hashOurs, false, {}, {}},
                   {"md5sum", hashMd5sum, false, {}, {}},
                   {"copyFile", copyOurs, true, {}, {}},
                   {"cp", copyCp, true, {}, {}}};
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 4; ++k) {
      // The starting place moves by one each round: 0 1 2 3, then 1 2 3 0. Slow drift in the
      // machine's load is thus spread over the contenders.
      Contender& x = c[(k + r) % 4];
      // Done before either clock is read, so the sync is charged to nobody.
      if (x.isCopy) prepareCopy();
      const double cpuStart = cpuNow();
      const auto start = std::chrono::steady_clock::now();
      if (!x.body()) std::abort();
      x.seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      x.cpuSeconds.push_back(cpuNow() - cpuStart);
    }
  }
  const double mib = static_cast<double>(kFileSize) / (1 << 20);
  for (int pair = 0; pair < 4; pair += 2) {
    // Rates come from the median time: 0.5 s for 256 MiB gives 512 MiB/s. A ratio above 1 means
    // our code is the faster one.
    const double ours = mib / median(c[pair].seconds);
    const double theirs = mib / median(c[pair + 1].seconds);
    std::printf("median of %d rounds, wall: %s %.0f MiB/s, %s %.0f MiB/s, ratio %.2f\n", rounds,
                c[pair].name, ours, c[pair + 1].name, theirs, ours / theirs);
    const double oursCpu = mib / median(c[pair].cpuSeconds);
    const double theirsCpu = mib / median(c[pair + 1].cpuSeconds);
    std::printf("median of %d rounds, CPU:  %s %.0f MiB/s, %s %.0f MiB/s, ratio %.2f\n", rounds,
                c[pair].name, oursCpu, c[pair + 1].name, theirsCpu, oursCpu / theirsCpu);
  }
}

}  // namespace

// The rounds need the source file as well, so the directory goes only after them. They run
// whatever benchmark filter was given on the command line.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  makeSource();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compareInRounds(7);
  std::filesystem::remove_all(workDir);
  return 0;
}
