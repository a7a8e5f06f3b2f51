// Source directories the passes cannot list or create, for /healthz: a
// service that skips a directory every pass is not healthy.
#pragma once

#include <string>

namespace dravel {

// A pass could not list or create `dir`; `reason` is the system's.
void noteSourceUnreachable(const std::string& dir, const std::string& reason);
// A pass listed `dir`.
void noteSourceReachable(const std::string& dir);
// A pass begins (beginPass() says it).
void noteSourcePassBegun();

// "" while every source directory is reachable; otherwise one line naming
// the first in name order, its reason, and how many more there are. A
// directory counts while the pass under way or the one before reported it:
// one the configuration no longer names (or a time pattern left behind) is
// never reported again and so drops out.
std::string sourceProblem();

}  // namespace dravel
