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

// Reads the published local copy `dst` back and compares its MD5 with
// `expected`. The error says how it differs; the caller removes the copy.
// Counted on /metrics (dravel_verify_total).
Error verifyLocalCopy(const std::string& dst, const std::string& expected);

// The check of a copy or of a move's copy, for a rule with `verify`: the
// copy's MD5 against `source`'s fingerprint, or, while that is owed, against
// the MD5 of the file as opened (`src` names it in errors).
MoveCopyCheck copyCheckFor(const Source& source, const std::string& src);

// The MD5 an upload's copy must have: the source's fingerprint, or the one
// the upload took of the bytes it sent (`sent`); empty: neither.
std::string uploadExpectation(const Source& source, const std::string& sent);

}  // namespace dravel
