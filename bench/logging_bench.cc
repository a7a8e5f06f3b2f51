// Throughput of the main log: an info record with two fields through the
// whole path (line building, rotating file, standard error), and the cost of a
// record below the threshold.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "logging/init_logger.h"
#include "logging/line_format.h"
#include "logging/logger.h"
#include "logging/standard_error.h"

namespace {

using dravel::Level;
namespace detail = dravel::detail;

// A scratch directory with the main log and journal in it, standard error
// sent to /dev/null, removed at the end.
class LogSetUp {
 public:
  explicit LogSetUp(const std::string& level) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dravel-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    devNull_ = ::open("/dev/null", O_WRONLY);
    detail::setStandardErrorFd(devNull_);
    dravel::LogSettings settings;
    settings.LevelName = level;
    settings.Filename = dir_ + "/main.log";
    settings.MaxBackups = 1;
    if (!dravel::initLogger(settings).ok()) std::abort();
  }
  ~LogSetUp() {
    detail::resetLoggingForTest();
    detail::setStandardErrorFd(STDERR_FILENO);
    ::close(devNull_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  int devNull_;
};

void BM_InfoRecordToFileAndStderr(benchmark::State& state) {
  std::int64_t size = 1536;
  for (auto _ : state) {
    dravel::log.infow("Статистика", "path", "/data/in/a.txt", "size", size++);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoRecordToFileAndStderr)->Threads(1)->Threads(4)->UseRealTime();

void BM_DebugRecordBelowThreshold(benchmark::State& state) {
  for (auto _ : state) {
    dravel::log.debugw("Сканирую", "dir", "/data/in", "size", 1536);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugRecordBelowThreshold);

void BM_FormatLineOnly(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = dravel::formatPlainLine("2019-09-27 14:05:09", Level::kInfo, "Статистика",
                                               {{"path", "/data/in/a.txt"}, {"size", "1536"}});
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLineOnly);

}  // namespace

// The floor under the full path: the same bytes appended to a file and
// written to /dev/null with one system call each, nothing built.
void BM_BaselineTwoWrites(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dravel-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const int file = ::open((dir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int devNull = ::open("/dev/null", O_WRONLY);
  const std::string line =
      "time=\"2019-09-27 14:05:09\" level=info msg=\"Статистика\" path=/data/in/a.txt size=1536\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(file, line.data(), line.size()));
    benchmark::DoNotOptimize(::write(devNull, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
  ::close(file);
  ::close(devNull);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_BaselineTwoWrites)->UseRealTime();

// The loggers are process-wide, so one set-up serves every benchmark and
// every benchmark thread.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    LogSetUp setUp("INFO");
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
