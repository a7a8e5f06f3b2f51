/*
 * Writes log text to a swappable descriptor, and turns the byte count of one joined write back
 * into a result for each line.
 */
#include "logging/standard_error.h"

#include <atomic>
#include <string>

namespace dravel {
namespace {
std::atomic<int> gStandardErrorFd{standardErrorDescriptor()};
}  // namespace

int standardErrorFd() { return gStandardErrorFd.load(std::memory_order_relaxed); }

void writeJoined(int fd, std::string_view name, const std::vector<std::string>& lines,
                 const std::vector<std::size_t>& which, std::vector<Error>& results) {
  // An empty selection makes no write call and leaves results untouched; otherwise results needs a
  // slot for each index in which.
  if (which.empty()) return;
  std::string joined;
  for (std::size_t i : which) joined += lines[i];
  std::size_t done = 0;
  const Error err = writeAll(fd, joined, name, &done);
  std::size_t end = 0;
  for (std::size_t i : which) {
    end += lines[i].size();
    // With lines of 5 and 7 bytes and 8 bytes written, end is 5, then 12: the first succeeded, the
    // second gets err.
    results[i] = end <= done ? Error() : err;
  }
}

Error writeStandardError(std::string_view text) {
  return writeAll(standardErrorFd(), text, "/dev/stderr");
}

void writeJoined(int fd, std::string_view name, const std::vector<std::string>& lines,
                 std::vector<Error>& results) {
  std::vector<std::size_t> all(lines.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  writeJoined(fd, name, lines, all, results);
}

namespace detail {
void setStandardErrorFd(int fd) { gStandardErrorFd.store(fd, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace dravel
