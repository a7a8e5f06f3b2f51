#include "pipeline/verify.h"

#include <cstdint>
#include <thread>

#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "process/md5.h"

#ifdef DRAVEL_TEST_HOOKS
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "base/path_rules.h"
#endif

namespace dravel {
namespace {

#ifdef DRAVEL_TEST_HOOKS
// Test seam: the published copy of the file named by
// DRAVEL_TEST_CORRUPT_AFTER_PUBLISH gains a byte just before it is read back,
// the first time only, so the retry that follows finds nothing amiss.
void corruptForTest(const std::string& dst) {
  static const char* const name = std::getenv("DRAVEL_TEST_CORRUPT_AFTER_PUBLISH");
  if (name == nullptr || baseName(dst) != name) return;
  static std::mutex mu;
  static std::set<std::string> done;
  const std::lock_guard<std::mutex> lock(mu);
  if (!done.insert(dst).second) return;
  std::ofstream(dst, std::ios::binary | std::ios::app) << '!';
}
#else
void corruptForTest(const std::string&) {}
#endif

// From this size on, a source whose fingerprint is owed is read beside its
// copy rather than before it.
constexpr std::int64_t kParallelCheckBytes = std::int64_t{8} << 20;

// The MD5 of the published copy, read back.
Error readCopy(const std::string& dst, std::string* got) {
  corruptForTest(dst);
  return hash_file_md5(dst, got);
}

// The verdict on a copy whose read gave `readErr` and digest `got`.
Error judged(const std::string& dst, const Error& readErr, const std::string& got,
             const std::string& expected) {
  if (!readErr.ok()) {
    noteVerify(VerifyResult::kError);
    return Error::msg("verify " + dst + ": cannot read the copy back: " + readErr.text() +
                      "; the copy is removed");
  }
  if (got != expected) {
    noteVerify(VerifyResult::kMismatch);
    return Error::msg("verify " + dst + ": the copy read back differs from the source (md5 " + got +
                      ", source " + expected + "); the copy is removed");
  }
  noteVerify(VerifyResult::kOk);
  log.debugw("Копия проверена", "dst", dst, "md5", got);
  return Error();
}

Error verifyLocalCopy(const std::string& dst, const std::string& expected) {
  std::string got;
  return judged(dst, readCopy(dst, &got), got, expected);
}

}  // namespace

MoveCopyCheck copyCheckFor(const Source& source, const std::string& src) {
  const std::string known = source.hashed ? source.hash : std::string();
  return [known, &src](const SourceFile& in, const std::string& dst) {
    if (!known.empty()) return verifyLocalCopy(dst, known);
    // The source's fingerprint is owed (a move reads nothing otherwise):
    // a large source is read on a thread of its own while the copy is
    // read here, so the check takes about one read's time.
    std::string expected;
    Error srcErr;
    std::string got;
    Error dstErr;
    if (in.size() >= kParallelCheckBytes) {
      std::thread sourceRead([&] { srcErr = hash_source_md5(in, src, &expected); });
      dstErr = readCopy(dst, &got);
      sourceRead.join();
    } else {
      srcErr = hash_source_md5(in, src, &expected);
      if (srcErr.ok()) dstErr = readCopy(dst, &got);
    }
    if (!srcErr.ok()) return srcErr;
    return judged(dst, dstErr, got, expected);
  };
}

Error uploadExpectation(const Source& source, const std::string& sent, const std::string& src,
                        std::string* md5Hex) {
  *md5Hex = source.hashed && !source.hash.empty() ? source.hash : sent;
  if (!md5Hex->empty()) return Error();
  if (source.file == nullptr) return Error::msg("verify " + src + ": the source is not open");
  return hash_source_md5(*source.file, src, md5Hex);
}

}  // namespace dravel
