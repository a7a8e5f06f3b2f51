// Verification on request (a rule's `verify`): the delivered bytes are read
// back at the destination and their MD5 compared with the source's before
// the rule counts as delivered, and before a move deletes its source. A
// copy that differs, or cannot be read back, does not stay: the rule is
// owed, and its retry finds the name free whatever its ifexists policy.
#pragma once

#include <string>

#include "base/error.h"
#include "pipeline/source.h"
#include "process/file_ops.h"

namespace dravel {

// The check of a copy or of a move's copy, for a rule with `verify`: the
// published copy read back, its MD5 against `source`'s fingerprint or,
// while that is owed, against the MD5 of the file as opened (`src` names it
// in errors). The error says how the copy fails; the caller removes it.
// Counted on /metrics (dravel_verify_total).
MoveCopyCheck copyCheckFor(const Source& source, const std::string& src);

// The MD5 an upload's copy must have: the source's fingerprint, or the one
// the upload took of the bytes it sent (`sent`), or else the MD5 of the
// file as opened (`src` names it in errors).
Error uploadExpectation(const Source& source, const std::string& sent, const std::string& src,
                        std::string* md5Hex);

}  // namespace dravel
