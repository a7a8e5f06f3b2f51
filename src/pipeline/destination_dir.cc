/*
 * Makes destination directories, with a per-thread memory of the last one seen that spares
 * repeated checks.
 */
#include "pipeline/destination_dir.h"

#include "platform/file_system.h"

namespace dravel {
namespace {

// The last directory this worker thread saw.
struct KnownDir {
  std::string path;
  DestinationDir::Steady seenAt{};
};

KnownDir& knownDir() {
  thread_local KnownDir known;
  return known;
}

}  // namespace

Error DestinationDir::make(const std::string& dir, bool trust) {
  KnownDir& known = knownDir();
  // Seen at 10.0 s, the directory is trusted at 10.9 s but checked again at 11.0 s. A trusted hit
  // leaves seenAt alone, so steady use cannot stretch the second.
  trusted_ = trust && known.path == dir && now_ - known.seenAt < std::chrono::seconds(1);
  if (trusted_) return Error();
  Error err = mkdirAll(dir);
  if (err.ok()) {
    known.path = dir;
    known.seenAt = now_;
  } else {
    known.path.clear();
  }
  return err;
}

bool DestinationDir::remadeAfter(const Error& err, const std::string& dir) {
  if (!trusted_ || !err.isNotFound()) return false;
  trusted_ = false;
  knownDir().path.clear();
  FileInfo info;
  // The directory still stands, so something else was not found and a retry would not help.
  if (fileStatus(dir, &info).ok()) return false;
  return make(dir, false).ok();
}

}  // namespace dravel
