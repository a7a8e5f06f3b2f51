/*
 * Keeps the device, inode and largest size seen for the ledger file after a write, and compares
 * them with a fresh look in damage(). One mutex guards that state; the file system is asked before
 * taking it.
 */
#include "ledger/sqlite_file_watch.h"

#include <sqlite3.h>

#include <algorithm>

#include "platform/file_system.h"

namespace dravel {

void SqliteFileWatch::noteWritten() {
  FileInfo st;
  const bool found = fileStatus(path_, &st).ok();
  std::lock_guard lock(mu_);
  malformed_.clear();
  if (!found) {
    known_ = false;
    return;
  }
  // Without auto-vacuum a checkpoint never makes the file smaller, so the
  // size only grows while it is ours; a new file starts a new floor.
  const bool same = known_ && dev_ == st.identity.dev && ino_ == st.identity.ino;
  // A size below the floor does not lower it: with 8192 known and 4096 found, 8192 stays and
  // damage() still reports the loss.
  size_ = same ? std::max(size_, st.size) : st.size;
  dev_ = st.identity.dev;
  ino_ = st.identity.ino;
  known_ = true;
}

void SqliteFileWatch::noteRewritten() {
  {
    // Released before noteWritten(), which locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    known_ = false;
  }
  noteWritten();
}

void SqliteFileWatch::noteMalformed(std::string why) {
  std::lock_guard lock(mu_);
  if (malformed_.empty()) malformed_ = std::move(why);
}

FileDamage SqliteFileWatch::damage() const {
  FileInfo st;
  const Error err = fileStatus(path_, &st);
  std::lock_guard lock(mu_);
  if (!malformed_.empty()) return {FileDamage::kDamaged, "malformed: " + malformed_};
  if (!known_) return {};
  if (!err.ok()) return {FileDamage::kGone, "removed"};
  if (st.identity.dev != dev_ || st.identity.ino != ino_) {
    return {FileDamage::kGone, "replaced by another file"};
  }
  if (st.size < size_) {
    return {FileDamage::kDamaged, "shrunk to " + std::to_string(st.size) + " bytes, below the " +
                                      std::to_string(size_) + " written"};
  }
  return {};
}

bool isMalformedCode(int sqliteResultCode) {
  // Extended codes carry the primary one in the low byte: 779 (SQLITE_CORRUPT_INDEX) & 0xff is 11,
  // SQLITE_CORRUPT.
  const int primary = sqliteResultCode & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace dravel
