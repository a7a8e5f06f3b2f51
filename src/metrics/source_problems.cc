#include "metrics/source_problems.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace dravel {
namespace {

struct Problem {
  std::string reason;
  std::uint64_t pass = 0;  // the pass under way when it was reported
};

struct Problems {
  std::mutex mu;
  std::uint64_t pass = 0;                  // guarded by mu
  std::map<std::string, Problem> reasons;  // by directory; guarded by mu
};

// Never destroyed: scan threads may still report while the process exits.
Problems& problems() {
  static Problems* p = new Problems;
  return *p;
}

}  // namespace

void noteSourceUnreachable(const std::string& dir, const std::string& reason) {
  Problems& p = problems();
  std::lock_guard lock(p.mu);
  p.reasons[dir] = Problem{reason, p.pass};
}

void noteSourceReachable(const std::string& dir) {
  Problems& p = problems();
  std::lock_guard lock(p.mu);
  p.reasons.erase(dir);
}

void noteSourcePassBegun() {
  Problems& p = problems();
  std::lock_guard lock(p.mu);
  ++p.pass;
  // Older than the pass before: no scan names it any more.
  std::erase_if(p.reasons, [&](const auto& entry) { return entry.second.pass + 2 <= p.pass; });
}

std::string sourceProblem() {
  Problems& p = problems();
  std::lock_guard lock(p.mu);
  if (p.reasons.empty()) return "";
  const auto& [dir, problem] = *p.reasons.begin();
  std::string out =
      fmt::format("source directory {} cannot be listed or created: {}", dir, problem.reason);
  if (p.reasons.size() > 1) out += fmt::format(" (and {} more)", p.reasons.size() - 1);
  return out;
}

}  // namespace dravel
