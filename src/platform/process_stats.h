// Figures about the running process for its metrics.
#pragma once

#include <cstdint>

namespace dravel {

// Resident set size in bytes; -1 when it cannot be read.
std::int64_t processResidentBytes();

// Open file descriptors; -1 when they cannot be counted.
std::int64_t processOpenDescriptors();

// Virtual memory size in bytes (the address space in use); -1 when it
// cannot be read.
std::int64_t processVirtualBytes();

// Processor time spent in user and system mode, in seconds; -1 when it
// cannot be read.
double processCpuSeconds();

// The most file descriptors the process may hold open (its soft limit);
// -1 where the system sets no such limit (Windows: handles are bounded by
// memory alone).
std::int64_t processMaxDescriptors();

// The processors this process may run on (its affinity), at least 1.
unsigned usableCores();

// Large blocks (a big directory's listing) get their own mapping, given
// back to the system when freed, instead of staying resident in the heap
// between passes. Called once at start.
void tuneAllocator();

}  // namespace dravel
