/*
 * Matches a descriptor's device and inode, taken from fstat, against the pair in the environment.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "platform/journal_stream.h"

namespace dravel {

bool isJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || *stream == '\0') return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  // Both numbers must parse: "8:" gives one conversion, hence false.
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace dravel
