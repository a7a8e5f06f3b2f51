#include "platform/file_copy.h"

#include <atomic>
#include <random>

#include "base/path_rules.h"

namespace dravel {
namespace {

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(12, '0');
  for (char& c : s) c = kChars[rng() % 36];
  return s;
}

}  // namespace

std::string temporaryNameIn(const std::string& dir) {
  return joinPath(dir, ".dravel-" + randomSuffix() + ".tmp");
}

Error unchangedSince(const SourceFile& in, const std::string& src) {
  FileIdentity now;
  if (Error err = in.currentIdentity(&now); !err.ok())
    return Error::msg("stat " + src + ": " + err.text());
  // The change time is left out: it moves also when the file is renamed or
  // unlinked, which leaves the content that was copied as it was.
  const FileIdentity& then = in.identity();
  if (now.dev != then.dev || now.ino != then.ino || now.size != then.size ||
      now.mtimeNs != then.mtimeNs) {
    return Error::msg("read " + src + ": changed while it was copied");
  }
  return Error();
}

}  // namespace dravel
