// Shell-style masks compared with bare file names without regard to case.
//
// Syntax: `*` any run of characters without the path separator, `?` one
// character, `[...]` a class of characters and ranges, `[^...]` its
// complement ("!" is an ordinary item), and in the POSIX style a backslash
// escaping the next character (in the Windows style a backslash is ordinary).
// Mask and name are lower-cased with the Unicode simple mapping first;
// invalid UTF-8 bytes read as U+FFFD on both sides.
//
// A malformed part of a mask is noticed only when a comparison reaches it:
// "abc[" does not match "abc" (the name runs out first) and is malformed for
// "abcd". The list operations report each malformed mask they reach through
// the error reporter and count it as not matching. All functions are
// thread-safe.
#pragma once

#include <string_view>

#include "base/path_style.h"
#include "config/config.h"

namespace dravel {

enum class MaskResult { kNoMatch, kMatch, kMalformed };

MaskResult matchMask(std::string_view mask, std::string_view name,
                     PathStyle style = kNativePathStyle);

// True when at least one of the rule's Masks matches; every mask is tried,
// so every malformed one is reported.
bool match(const CopyRule& rule, std::string_view srcFile);

// True when one of the exclusion masks matches; stops at the first match.
bool matchExclude(const Config& cfg, std::string_view srcFile);
bool matchExclude(const ScanGroup& group, std::string_view srcFile);
bool matchExclude(const CopyRule& rule, std::string_view srcFile);

// The start-up configuration's exclusions, then the group's, then the rule's;
// true at the first that excludes. The scan passes an empty rule.
bool needExclude(std::string_view file, const Config& startCfg, const ScanGroup& group,
                 const CopyRule& rule);

// The rule selects the bare name `srcFile` and no exclusion list excludes
// it. The exclusion lists are not tried when the rule does not select the
// name. A null `group` is a group without exclusions.
bool needProcess(std::string_view srcFile, const ScanGroup* group, const Config& startCfg,
                 const CopyRule& rule);

}  // namespace dravel
