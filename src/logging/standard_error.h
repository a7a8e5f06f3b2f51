// The loggers' way to standard error: their default output, the second half
// of the main log's tee, and the "Failed to write to log" fallback.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/descriptor.h"

namespace dravel {

// The descriptor the loggers treat as standard error (2 unless a test moved it).
int standardErrorFd();

// Writes all of text with as many write calls as it takes.
Error writeStandardError(std::string_view text);

// writeAll(fd, data, name, done) comes from platform/descriptor.h.

// Writes lines[i] for each i in `which`, joined, with one writeAll to fd, and
// gives each of them its own result in results[i]: a line that got out whole
// before an error succeeded. For sinks that take several lines at once.
void writeJoined(int fd, std::string_view name, const std::vector<std::string>& lines,
                 const std::vector<std::size_t>& which, std::vector<Error>& results);
// The same for all of `lines`.
void writeJoined(int fd, std::string_view name, const std::vector<std::string>& lines,
                 std::vector<Error>& results);

namespace detail {
// Tests only: sends what the loggers write to standard error to fd instead.
void setStandardErrorFd(int fd);
}  // namespace detail

}  // namespace dravel
