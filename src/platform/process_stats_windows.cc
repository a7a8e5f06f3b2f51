#include <windows.h>
// After windows.h, which it builds on.
#include <psapi.h>

#include "platform/process_stats.h"

namespace dravel {

unsigned usableCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  return 1;
}

std::int64_t processResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<std::int64_t>(counters.WorkingSetSize);
}

// Windows counts handles of every kind (files, events, threads, keys), the
// nearest it has to the descriptors counted on Linux.
std::int64_t processOpenDescriptors() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return -1;
  return static_cast<std::int64_t>(count);
}

// The address space the process has reserved or committed.
std::int64_t processVirtualBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return -1;
  return static_cast<std::int64_t>(status.ullTotalVirtual - status.ullAvailVirtual);
}

double processCpuSeconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  // FILETIME counts 100-nanosecond intervals.
  auto ticks = [](const FILETIME& t) {
    return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7;
}

// Windows sets no per-process limit on handles that a gauge could show.
std::int64_t processMaxDescriptors() { return -1; }

// The Windows heap gives large blocks back on its own.
void tuneAllocator() {}

}  // namespace dravel
