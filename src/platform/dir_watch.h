// Change notification for directories: the kernel tells which entries of a
// watched directory were finished (closed after writing, moved in, given new
// attributes or created), when a subdirectory appears, and when the watched
// directory itself goes away. Linux: inotify.
//
// Not thread-safe, except wake(): one thread adds, removes and waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace dravel {

struct DirEvent {
  enum class Kind {
    kEntry,     // an entry was finished: closed after writing, moved in, changed attributes
    kCreated,   // an entry was created; a writer may still be filling it
    kSubdir,    // a directory appeared in the watched one
    kGone,      // the watched directory was removed or moved away; the watch is dropped
    kOverflow,  // the kernel dropped events: anything may have changed
  };
  Kind kind = Kind::kEntry;
  int watch = -1;    // the watch it belongs to (-1 for kOverflow)
  std::string name;  // the entry's name (kEntry, kCreated, kSubdir)
};

class DirWatch {
 public:
  // Always gives a watch that can wait and be woken. When the kernel
  // refuses change notification (descriptor or instance limits), `*why`
  // says so and every add() fails; timers and wake() still work.
  static std::unique_ptr<DirWatch> open(Error* why);

  virtual ~DirWatch() = default;

  // Watches `dir` (a directory, or a link to one). `entries`: report
  // its entries (kEntry, kCreated); always: kSubdir and kGone. The same
  // directory gives the same id; adding it again replaces what it reports.
  // A missing path, or one that is no directory, gives an error whose
  // isNotFound() is true. A full watch table fails with the system's text (ENOSPC: "No space
  // left on device", the per-user watch limit).
  virtual Error add(const std::string& dir, bool entries, int* watch) = 0;
  virtual void remove(int watch) = 0;

  // Waits until events are there, wake() was called, or `timeout` passed;
  // appends what arrived to `out`.
  virtual void wait(std::chrono::nanoseconds timeout, std::vector<DirEvent>* out) = 0;

  // Ends a wait() in progress, or the next one, at once. Any thread.
  virtual void wake() = 0;
};

// Whether changes to `dir` may happen without raising events here: network
// and cluster file systems, where other hosts write. `*fsName` names the
// kind then ("nfs", "cifs", ...).
bool changesUnseen(const std::string& dir, std::string* fsName);

}  // namespace dravel
