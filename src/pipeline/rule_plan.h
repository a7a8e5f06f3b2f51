// What one rule does with one file, decided from the ledger's record of the
// file, the file's facts and the moment; and what a rule's mode asks of the
// file before and after its delivery. Pure: no file, clock or log is touched.
// The worker, the scan's fast path and `dravel explain` decide alike here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "ledger/ledger.h"
#include "platform/file_system.h"

namespace dravel {

enum class RulePlan {
  kNotSelected,  // the rule's masks do not select the name, or it is excluded
  kHandle,       // new or changed content, or content no rule handled yet
  kHandleAgain,  // the rule's record was cleared (a redelivery): handled at once
  kRetryNow,     // the rule owes the content a retry that is due
  kRetryLater,   // ... that is not due yet
  kSkipDone,     // the content was handled and this rule owes nothing
};

// True for the plans under which the rule acts on the file now.
inline bool acts(RulePlan plan) {
  return plan == RulePlan::kHandle || plan == RulePlan::kHandleAgain || plan == RulePlan::kRetryNow;
}

// What the ledger's record says of the content the file holds now.
struct RecordFacts {
  bool sameContent = false;  // the record is of this very content
  bool handled = false;      // ... a rule handled it
  // ... and its rule records are this group's: two groups may share a
  // directory, the file's record is one, its rule records belong to the
  // group that handled it.
  bool ownGroup = false;
};

// The facts of `recorded` for content fingerprinted as `hash`, scanned for
// group `group`.
RecordFacts recordFacts(const std::optional<LedgerRecord>& recorded, const std::string& hash,
                        std::int32_t group);

// The plan of one rule. `ruleState`: the record's state for this rule (null:
// none); it counts only where the record's rule records are this group's.
RulePlan planRule(bool selected, const RecordFacts& record, const RuleState* ruleState,
                  WallTime now);

// True when a file listed with `listed`, scanned for group `group`, would
// have no rule act on it: its recorded fingerprint still stands for it and
// was handled, and none of the group's rules is owed a retry. The scan then
// need not queue it. The same decision as planRule's, for every rule at
// once; the scan hands it to the ledger's settleListed.
bool ownsNothing(const RecordHead& recorded, const FileIdentity& listed, std::int32_t group);
inline bool ownsNothing(const LedgerRecord& recorded, const FileIdentity& listed,
                        std::int32_t group) {
  return ownsNothing(headOf(recorded), listed, group);
}

// What a rule's mode asks of the file around its delivery.
struct ModeTraits {
  // The first selecting rule may defer the fingerprint while nothing is
  // recorded to compare with: a move needs none, an upload takes it from
  // the bytes it sends (unless claims weigh the content first).
  bool mayDeferFingerprint = false;
  bool keepsContent = false;      // small files' bytes are kept for it (copy)
  bool needsOpenSource = false;   // it reads the file (copy, upload)
  bool fingerprintFirst = false;  // the content is fingerprinted before it acts
  bool checksExisting = false;    // the ifexists policy applies (not exec)
  // Its failures hold back the destination directory (copy, move); it
  // takes that directory on trust for a second.
  bool directoryDestination = false;
  bool endsLoop = false;  // success ends the rule loop (move)
  // It takes the file from the source directory (move): it waits for the
  // earlier rules (removal_gate.h).
  bool removesSource = false;
  bool touchesPath = false;  // the path may hold another file after it (move, exec)
};
ModeTraits traitsOf(RuleMode mode);

// Whether the first selecting rule of this item defers the fingerprint.
bool defersFingerprint(RuleMode mode, bool recordHasFingerprint, bool claimsByContent);
// The same for the rule itself and the file's size: a large copy, unless
// verified, also defers it and takes it alongside the copy.
bool defersFingerprint(const CopyRule& rule, std::int64_t size, bool recordHasFingerprint,
                       bool claimsByContent);

// Smallest file a copy fingerprints alongside the copy, on a thread of its
// own, rather than first: below it the thread costs more than it saves, and
// the bytes read for the fingerprint are written as they are.
inline constexpr std::int64_t kAlongsideFingerprintSize = std::int64_t{1} << 20;

// Whether rule `rule`, acting on a file of `size` bytes whose fingerprint is
// owed, takes it alongside its delivery instead of before it: a copy, not
// verified (the check compares with the fingerprint), of a large file.
bool fingerprintsAlongside(const CopyRule& rule, std::int64_t size);

// Largest copy made before its name is known to be free: made again should
// the name be taken.
inline constexpr std::int64_t kNameFirstCopySize = 1 << 20;

// A rule that replaces tries the name first and looks only when it is
// taken: looking up a name that is not there costs as much as the rename or
// link that makes it. `lookFirst` (the caller's policy, at debug level) keeps
// the look first, so a trace shows it before the transfer; nor is a large
// copy made only to find the name taken.
bool triesNameFirst(const CopyRule& rule, std::int64_t size, bool lookFirst);

}  // namespace dravel
