#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/process_stats.h"

namespace dravel {

unsigned usableCores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

namespace {

// The first two figures of /proc/self/statm, in pages: the whole address
// space and the resident part of it.
bool readStatm(long long* size, long long* resident) {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return false;
  const int n = std::fscanf(f, "%lld %lld", size, resident);
  std::fclose(f);
  return n == 2;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

std::int64_t processResidentBytes() {
  long long size = 0;
  long long resident = 0;
  if (!readStatm(&size, &resident)) return -1;
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

std::int64_t processVirtualBytes() {
  long long size = 0;
  long long resident = 0;
  if (!readStatm(&size, &resident)) return -1;
  return static_cast<std::int64_t>(size) * ::sysconf(_SC_PAGESIZE);
}

double processCpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::int64_t processMaxDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // Unlimited is shown as the largest number the gauge can hold exactly.
  if (limit.rlim_cur == RLIM_INFINITY) return std::int64_t{1} << 53;
  return static_cast<std::int64_t>(limit.rlim_cur);
}

std::int64_t processOpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  std::int64_t count = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count - 1;  // the directory's own descriptor
}

void tuneAllocator() {
  // A fixed threshold: glibc otherwise raises it to the size of every large
  // block freed, and the next listing of that size stays in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

}  // namespace dravel
