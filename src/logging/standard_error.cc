#include "logging/standard_error.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace dravel {
namespace {
std::atomic<int> gStandardErrorFd{STDERR_FILENO};
}  // namespace

int standardErrorFd() { return gStandardErrorFd.load(std::memory_order_relaxed); }

Error writeAll(int fd, std::string_view data, std::string_view name, std::size_t* done) {
  std::size_t total = 0;
  Error err;
  while (total < data.size()) {
    const ssize_t n = ::write(fd, data.data() + total, data.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::fromErrno("write " + std::string(name), errno);
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  if (done != nullptr) *done = total;
  return err;
}

void writeJoined(int fd, std::string_view name, const std::vector<std::string>& lines,
                 const std::vector<std::size_t>& which, std::vector<Error>& results) {
  if (which.empty()) return;
  std::string joined;
  for (std::size_t i : which) joined += lines[i];
  std::size_t done = 0;
  const Error err = writeAll(fd, joined, name, &done);
  std::size_t end = 0;
  for (std::size_t i : which) {
    end += lines[i].size();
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
