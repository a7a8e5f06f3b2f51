// The scan compares every listed name with the exclusion masks, so mask
// matching runs 100,000 times for a large directory at every pass.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/mask.h"

namespace {

// Both alphabets get the same 1000 numbers and the same cycle of suffixes, so the two benchmark
// arguments differ only in the prefix: 0 gives Daily_Report_0.CSV, 1 gives .txt, 2 gives .part.
std::vector<std::string> names(bool cyrillic) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    out.push_back((cyrillic ? "Отчёт_за_день_" : "Daily_Report_") + std::to_string(i) +
                  (i % 3 == 0   ? ".CSV"
                   : i % 3 == 1 ? ".txt"
                                : ".part"));
  }
  return out;
}

void BM_NeedExclude(benchmark::State& state) {
  dravel::Config cfg;
  cfg.GlobalExcludeMasks = {"*.tmp", "~*", ".*"};
  dravel::ScanGroup group;
  // Of the five masks only *.part fits these names, so 333 of the 1000 are excluded and the other
  // 667 fit none.
  group.ExcludeMasks = {"*.part", "[0-9]*.bak"};
  const dravel::CopyRule rule;
  const auto list = names(state.range(0) != 0);
  std::size_t excluded = 0;
  for (auto _ : state) {
    for (const auto& n : list) excluded += dravel::needExclude(n, cfg, group, rule) ? 1 : 0;
  }
  benchmark::DoNotOptimize(excluded);
  // Items are names, not loop passes, so one pass counts as 1000.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_NeedExclude)->Arg(0)->Arg(1);

void BM_MatchMask(benchmark::State& state) {
  const auto list = names(state.range(0) != 0);
  std::size_t hits = 0;
  for (auto _ : state) {
    // The mask is lower case while the generated suffix is .CSV, so a hit depends on case folding:
    // 12 gives _12.CSV, which fits once folded, while 10 gives _10.txt, which does not.
    for (const auto& n : list)
      hits += dravel::matchMask("*_1*.csv", n) == dravel::MaskResult::kMatch;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_MatchMask)->Arg(0)->Arg(1);

// The C library's matcher with case folding (ASCII only), for comparison.
void BM_FnmatchCasefold(benchmark::State& state) {
  const auto list = names(false);
  std::size_t hits = 0;
  for (auto _ : state) {
    for (const auto& n : list) hits += ::fnmatch("*_1*.csv", n.c_str(), FNM_CASEFOLD) == 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_FnmatchCasefold);

void BM_DecodeConfig(benchmark::State& state) {
  // The text is built once, outside the timed loop: 20 groups of five rules with keys 0, 10, 20,
  // 30 and 40.
  std::string yaml = "max_copy_threads: 4\nexcludemasks: ['*.tmp', '~*']\nscangroups:\n";
  for (int g = 0; g < 20; ++g) {
    yaml += "  - enabled: true\n    src_dirs: [in/" + std::to_string(g) + "]\n    rules:\n";
    for (int r = 0; r < 5; ++r) {
      yaml += "      " + std::to_string(r * 10) +
              ": {masks: ['*.csv', '*.txt'], mode: copy, dst_dir: out/%Y/%m, ifexists: skip}\n";
    }
  }
  for (auto _ : state) {
    // A fresh Config for each pass keeps one decode from seeing the last one's result; building
    // and destroying it is timed too.
    dravel::Config cfg;
    benchmark::DoNotOptimize(dravel::decodeConfig(yaml, &cfg).ok());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(yaml.size()));
}
BENCHMARK(BM_DecodeConfig);

}  // namespace

BENCHMARK_MAIN();
