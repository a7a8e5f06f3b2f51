#include "pipeline/verify.h"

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

}  // namespace

Error verifyLocalCopy(const std::string& dst, const std::string& expected) {
  corruptForTest(dst);
  std::string got;
  if (Error err = hash_file_md5(dst, &got); !err.ok()) {
    noteVerify(VerifyResult::kError);
    return Error::msg("verify " + dst + ": cannot read the copy back: " + err.text());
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

MoveCopyCheck copyCheckFor(const Source& source, const std::string& src) {
  const std::string known = source.hashed ? source.hash : std::string();
  return [known, &src](const SourceFile& in, const std::string& dst) {
    std::string expected = known;
    if (expected.empty()) {
      if (Error err = hash_source_md5(in, src, &expected); !err.ok()) return err;
    }
    return verifyLocalCopy(dst, expected);
  };
}

std::string uploadExpectation(const Source& source, const std::string& sent) {
  return source.hashed && !source.hash.empty() ? source.hash : sent;
}

}  // namespace dravel
