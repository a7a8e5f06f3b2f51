/*
 * Builds directory listings on DirectoryReader: forEachDirEntry pulls batches until an empty one
 * or an error, and listDirectory collects what it visits and sorts it.
 */
#include "platform/file_system.h"

#include <algorithm>

namespace dravel {

Error forEachDirEntry(const std::string& dir, const std::function<void(DirEntry&&)>& visit,
                      ListingOptions options) {
  DirectoryReader reader;
  if (Error err = reader.open(dir); !err.ok()) return err;
  std::vector<DirEntry> batch;
  for (;;) {
    const Error err = reader.next(options, &batch);
    // Visited before the error is looked at, since a failed next() may still leave good entries in
    // the batch.
    for (DirEntry& e : batch) visit(std::move(e));
    if (!err.ok() || batch.empty()) return err;
  }
}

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
