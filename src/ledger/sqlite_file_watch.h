// Notices that the ledger file under the open connection is no longer the
// one written: removed, replaced (another file at the name), shrunk below
// what was written (a truncation keeps the inode, so SQLite cannot tell),
// or found malformed by SQLite. Any of these loses every later record in
// silence if the connection writes on, so the store writes the file anew.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace dravel {

struct FileDamage {
  enum Kind {
    kNone,
    kGone,     // removed, or another file at the name: that one is not ours to clear
    kDamaged,  // the file written, no longer whole: nothing in it is worth keeping
  };
  Kind kind = kNone;
  std::string why;  // for people, e.g. "shrunk to 0 bytes, below the 4096 written"
};

class SqliteFileWatch {
 public:
  explicit SqliteFileWatch(std::string path) : path_(std::move(path)) {}

  // The file at the name is the one written, and at least this large from
  // now on: after the open and after every commit.
  void noteWritten();
  // The file was written anew: its size starts a new floor, even where the
  // system gave the new file the inode number of the old one.
  void noteRewritten();
  // SQLite found the file malformed (`why`); kept until noteWritten().
  void noteMalformed(std::string why);
  // What became of the file since it was written.
  FileDamage damage() const;

 private:
  const std::string path_;
  mutable std::mutex mu_;
  // Both threads of the store look: the writer and the request reader.
  bool known_ = false;     // guarded by mu_: an identity was taken
  std::uint64_t dev_ = 0;  // guarded by mu_
  std::uint64_t ino_ = 0;  // guarded by mu_
  std::int64_t size_ = 0;  // guarded by mu_: the largest seen after a write
  std::string malformed_;  // guarded by mu_
};

// True for the result codes of a file that is no (longer a whole) database.
bool isMalformedCode(int sqliteResultCode);

}  // namespace dravel
