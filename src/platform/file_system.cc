/*
 * Gathers the entries that forEachDirEntry visits into a local vector and sorts them by name, so a
 * listing that fails midway leaves `*out` empty.
 */
#include "platform/file_system.h"

#include <algorithm>

namespace dravel {

Error listDirectory(const std::string& dir, std::vector<DirEntry>* out) {
  out->clear();
  std::vector<DirEntry> entries;
  Error err = forEachDirEntry(dir, [&](DirEntry&& e) { entries.push_back(std::move(e)); });
  if (!err.ok()) return err;
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  *out = std::move(entries);
  return Error();
}

}  // namespace dravel
