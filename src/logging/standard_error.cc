/*
 * Writes text to a descriptor, joining several lines into one write and splitting the outcome back
 * into a result for each line. A single atomic descriptor decides what counts as standard error,
 * and both writing paths ask journalPrefixes before they put priorities in front.
 */
#include "logging/standard_error.h"

#include <atomic>
#include <string>

#include "logging/journal_priority.h"
#include "platform/journal_stream.h"

namespace dravel {
namespace {

std::atomic<int> gStandardErrorFd{standardErrorDescriptor()};

// Standard error that the journal reads gets each line's priority in front.
bool journalPrefixes(int fd) {
  if (fd != standardErrorFd()) return false;
  // The static is initialised once, so the stream is examined on the first call that gets this far
  // and later calls reuse the answer.
  static const bool journal = isJournalStream(fd);
  return journal;
}

}  // namespace

int standardErrorFd() { return gStandardErrorFd.load(std::memory_order_relaxed); }

void writeJoined(int fd, std::string_view name, const std::vector<std::string>& lines,
                 const std::vector<std::size_t>& which, std::vector<Error>& results) {
  if (which.empty()) return;
  const bool prefixed = journalPrefixes(fd);
  std::string joined;
  std::vector<std::size_t> ends;
  ends.reserve(which.size());
  for (std::size_t i : which) {
    if (prefixed) joined += journalPriority(lines[i]);
    joined += lines[i];
    // The end includes any prefix, so it compares directly with the bytes written: unprefixed
    // lines of 5 and 4 bytes end at 5 and 9.
    ends.push_back(joined.size());
  }
  std::size_t done = 0;
  const Error err = writeAll(fd, joined, name, &done);
  for (std::size_t k = 0; k < which.size(); ++k) {
    // With ends 5 and 9 and done at 7, the first line succeeded and the second gets err.
    results[which[k]] = ends[k] <= done ? Error() : err;
  }
}

Error writeStandardError(std::string_view text) {
  const int fd = standardErrorFd();
  if (journalPrefixes(fd)) {
    // The loggers' own complaints ("Failed to write to log") are errors.
    std::string prefixed(journalPriority(text));
    if (prefixed.empty()) prefixed = "<3>";
    prefixed += text;
    return writeAll(fd, prefixed, "/dev/stderr");
  }
  return writeAll(fd, text, "/dev/stderr");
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
