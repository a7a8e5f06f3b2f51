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

Error writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("write " + std::string(name), errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Error writeStandardError(std::string_view text) {
  return writeAll(standardErrorFd(), text, "/dev/stderr");
}

namespace detail {
void setStandardErrorFd(int fd) { gStandardErrorFd.store(fd, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace dravel
