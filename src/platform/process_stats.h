// Figures about the running process for its metrics.
#pragma once

#include <cstdint>

namespace dravel {

// Resident set size in bytes; -1 when it cannot be read.
std::int64_t processResidentBytes();

// Open file descriptors; -1 when they cannot be counted.
std::int64_t processOpenDescriptors();

}  // namespace dravel
