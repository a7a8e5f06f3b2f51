// The ledger's costs, the in-memory store next to the SQLite store in the
// same run: store throughput (for SQLite, until flush() has committed them,
// so group commit is what is measured), lookup cost with 100,000 records,
// and the start-up cost of a ledger file with 1,000,000 records (open and
// load, and what PRAGMA quick_check would add). After the usual table the
// two stores run again in interleaved rounds and the medians are compared.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace {

// kLoadRecords has to stay a multiple of kStoreBatch: makeLoadFile() writes whole batches, here
// 50, and BM_OpenLoad1M aborts unless exactly kLoadRecords are loaded.
constexpr int kStoreBatch = 20000;
constexpr int kLookupRecords = 100000;
constexpr int kLoadRecords = 1000000;

// Set in main() before the load file is made and the benchmarks run, since they all build their
// paths from it.
std::string workDir;
std::string loadPath;  // the ledger file with kLoadRecords records

// A new directory starts every 1000 files: 12345 gives /srv/incoming/batch-0012/file-00012345.dat.
std::string pathOf(std::int64_t i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "/srv/incoming/batch-%04lld/file-%08lld.dat",
                static_cast<long long>(i / 1000), static_cast<long long>(i));
  return buf;
}

// A record as a copy rule and an exec rule leave it.
dravel::LedgerRecord recordOf(std::int64_t i) {
  dravel::LedgerRecord r;
  r.hash = "d41d8cd98f00b204e9800998ecf8427e";
  r.handled = true;
  // The file number, size and times all shift with i, so no two records share an identity.
  r.identity = {2049, static_cast<std::uint64_t>(1000000 + i), 4096 + i, 1700000000000000000 + i,
                1700000000000000000 + i};
  r.takenAt = dravel::WallTime(std::chrono::nanoseconds(1700000001000000000 + i));
  auto& copy = r.ruleFor(1);
  copy.deliveredAt = r.takenAt;
  // Dropping 13 characters removes "/srv/incoming" and leaves the slash that follows it, so the
  // target keeps the source's batch and file name.
  copy.target = "/srv/outgoing" + pathOf(i).substr(13);
  auto& exec = r.ruleFor(2);
  exec.deliveredAt = r.takenAt;
  exec.target = "/usr/local/bin/notify";
  return r;
}

// The path is ignored for the memory store. A SQLite ledger that can't be opened ends the process,
// so callers never get a null pointer.
std::unique_ptr<dravel::Ledger> openLedger(bool sqlite, const std::string& path) {
  if (!sqlite) return dravel::newMemoryLedger();
  std::unique_ptr<dravel::Ledger> l;
  if (dravel::Error e = dravel::openSqliteLedger(path, dravel::LedgerOpenOptions{}, &l); !e.ok()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    std::abort();
  }
  return l;
}

// Stores `count` new records from `first` on and waits until they are
// durable.
void storeBatch(dravel::Ledger& l, std::int64_t first, int count) {
  for (std::int64_t i = first; i < first + count; ++i) l.store(pathOf(i), recordOf(i));
  if (!l.flush().ok()) std::abort();
}

void BM_Store(benchmark::State& state, bool sqlite) {
  const std::string path = workDir + "/store.db";
  // The library may call this function several times while it settles the iteration count, and
  // each call should start from an empty ledger.
  std::filesystem::remove(path);
  auto l = openLedger(sqlite, path);
  std::int64_t next = 0;
  for (auto _ : state) {
    storeBatch(*l, next, kStoreBatch);
    // Moving on by a whole batch means every pass stores paths that are new to the ledger, never
    // overwrites.
    next += kStoreBatch;
  }
  state.SetItemsProcessed(state.iterations() * kStoreBatch);
}

void BM_Lookup(benchmark::State& state, bool sqlite) {
  const std::string path = workDir + "/lookup.db";
  std::filesystem::remove(path);
  auto l = openLedger(sqlite, path);
  storeBatch(*l, 0, kLookupRecords);
  std::vector<std::string> keys;
  // The fixed seed gives both stores the same sequence of keys. The keys are made before timing
  // starts, so formatting paths is not part of the lookup cost.
  std::mt19937 rng(1);
  for (int i = 0; i < 4096; ++i) keys.push_back(pathOf(rng() % kLookupRecords));
  std::size_t k = 0;
  for (auto _ : state) {
    // The mask wraps the counter over the 4096 keys, so k = 4096 reads key 0 again; this works
    // only while the number of keys is a power of two.
    auto r = l->lookup(keys[k++ & 4095]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void makeLoadFile() {
  loadPath = workDir + "/load.db";
  auto l = openLedger(true, loadPath);
  for (std::int64_t i = 0; i < kLoadRecords; i += kStoreBatch) storeBatch(*l, i, kStoreBatch);
}

void BM_OpenLoad1M(benchmark::State& state) {
  for (auto _ : state) {
    auto l = openLedger(true, loadPath);
    // Checks that the whole file was loaded, so a short load can't pass for a fast one.
    if (l->records() != static_cast<std::size_t>(kLoadRecords)) std::abort();
    state.PauseTiming();
    l.reset();  // closing is not part of the start-up
    state.ResumeTiming();
  }
}

void BM_QuickCheck1M(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    // Opened read-only through SQLite itself, so the time covers opening and checking the file but
    // none of the ledger's own loading.
    if (sqlite3_open_v2(loadPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA quick_check", nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_close(db);
  }
}

BENCHMARK_CAPTURE(BM_Store, memory, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Store, sqlite, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lookup, memory, false);
BENCHMARK_CAPTURE(BM_Lookup, sqlite, true);
// Three fixed iterations, because each one goes through a million records and the library would
// otherwise choose the count itself.
BENCHMARK(BM_OpenLoad1M)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QuickCheck1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// Takes its own copy because it sorts. The list must not be empty; seven values give the fourth
// smallest, and an even count gives the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double secondsOf(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the whole process, every thread (the writer's too), user and
// system.
double processCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Resident memory from the VmRSS line, whose number starts after the six-character label; atol
// skips the blanks before it. Gives -1 when there is no such line.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void compareInRounds(int rounds) {
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  std::printf("machine load (1, 5, 15 min): %s\n", load.c_str());

  const std::string path = workDir + "/rounds.db";
  std::filesystem::remove(path);
  auto memory = openLedger(false, "");
  auto sqlite = openLedger(true, path);
  std::vector<double> storeSeconds[2];
  std::vector<double> storeCpu[2];
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      // The order swaps each round, memory first in round 0 and SQLite first in round 1, so a
      // drift in machine load doesn't always fall on the same store.
      const bool useSqlite = (k + r) % 2 == 1;
      auto& l = useSqlite ? *sqlite : *memory;
      const double cpu = processCpuSeconds();
      // The flag doubles as the index, 0 for memory and 1 for SQLite. Both stores get the same new
      // records in a round, so they grow at the same pace.
      storeSeconds[useSqlite].push_back(
          secondsOf([&] { storeBatch(l, std::int64_t{r} * kStoreBatch, kStoreBatch); }));
      // Read after the flush has returned, so the work of committing the batch is counted with it.
      storeCpu[useSqlite].push_back(processCpuSeconds() - cpu);
    }
  }
  const double mem = kStoreBatch / median(storeSeconds[0]);
  const double sql = kStoreBatch / median(storeSeconds[1]);
  std::printf(
      "median of %d rounds, store %d records and flush, wall: memory %.0f records/s, "
      "sqlite %.0f records/s, ratio %.2f\n",
      rounds, kStoreBatch, mem, sql, sql / mem);
  // Seconds per batch become microseconds per record: 0.02 s for 20,000 records is 1 us.
  const double memCpu = median(storeCpu[0]) / kStoreBatch * 1e6;
  const double sqlCpu = median(storeCpu[1]) / kStoreBatch * 1e6;
  std::printf(
      "median of %d rounds, process CPU per record stored: memory %.2f us, sqlite %.2f us, "
      "ratio %.1f\n",
      rounds, memCpu, sqlCpu, sqlCpu / memCpu);

  // The two stores from the rounds are still in memory, so only the growth from here on is put
  // down to the loaded ledger.
  const long before = rssKiB();
  double seconds = 0;
  {
    std::unique_ptr<dravel::Ledger> l;
    // Assigned to the outer pointer so that the ledger outlives the timing and is still loaded
    // when the memory is read below.
    seconds = secondsOf([&] { l = openLedger(true, loadPath); });
    std::printf("open and load of %d records: %.2f s, RSS +%.0f MiB (%.0f bytes per record)\n",
                kLoadRecords, seconds, static_cast<double>(rssKiB() - before) / 1024,
                static_cast<double>(rssKiB() - before) * 1024 / kLoadRecords);
  }
  std::printf("ledger file of %d records: %.0f MiB\n", kLoadRecords,
              static_cast<double>(std::filesystem::file_size(loadPath)) / (1 << 20));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/dravel-bench-ledger-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  workDir = tmpl;
  // Needs workDir, and has to finish before the benchmarks and the rounds, which both open this
  // file.
  makeLoadFile();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compareInRounds(7);
  std::filesystem::remove_all(workDir);
  return 0;
}
