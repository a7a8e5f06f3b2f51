// The loggers' way to standard error: their default output, the second half
// of the main log's tee, and the "Failed to write to log" fallback.
#pragma once

#include <string_view>

#include "base/error.h"

namespace dravel {

// The descriptor the loggers treat as standard error (2 unless a test moved it).
int standardErrorFd();

// Writes all of text with as many write calls as it takes.
Error writeStandardError(std::string_view text);

// Writes all of data to fd, retrying after interruptions and short writes.
// `name` names the file in the error text.
Error writeAll(int fd, std::string_view data, std::string_view name);

namespace detail {
// Tests only: sends what the loggers write to standard error to fd instead.
void setStandardErrorFd(int fd);
}  // namespace detail

}  // namespace dravel
