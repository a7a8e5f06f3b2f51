// The quarantine stage, after the record: a file whose owed rule failed the
// group's `quarantine_after` times is set aside into
// `quarantine_dir/<date>/`, with `NAME.reason` beside it naming every rule's
// last error, so it is neither retried for ever nor lost. Its record moves
// with it (marked with where it came from); put back into a source
// directory, the file is new.
#pragma once

#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "ledger/ledger.h"
#include "pipeline/item_history.h"
#include "pipeline/record_update.h"

namespace dravel {

// True when `group` sets files aside and a rule that failed in this item
// (`outcomes`) has now failed `quarantine_after` times in `rec`, the record
// about to be stored. Pure.
bool quarantineDue(const ScanGroup& group, const RuleOutcomes& outcomes, const LedgerRecord& rec);

// The text of NAME.reason for `src`, set aside at `now` with record `rec`
// (of group `group`). Pure.
std::string quarantineReason(const std::string& src, const ScanGroup& group,
                             const LedgerRecord& rec, WallTime now);

// Sets `src` aside: moves it (a rename on the same file system, otherwise a
// copy whose MD5 is compared with the source's before the source goes) into
// the group's quarantine directory at `now` under a free name, writes the
// reason beside it, stores `rec` under the new path, erases the source's
// record, counts it and reports it at error level. False when the file
// could not be set aside (reported): the caller stores `rec` as usual and
// the next failure tries again.
// `history`, when given, notes where the file went.
bool setAside(const std::string& src, const ScanGroup& group, LedgerRecord rec, WallTime now,
              Ledger& ledger, ItemHistory* history = nullptr);
// Both: sets `src` aside when quarantineDue.
bool setAsideIfDue(const std::string& src, const ScanGroup& group, const RuleOutcomes& outcomes,
                   const LedgerRecord& rec, WallTime now, Ledger& ledger,
                   ItemHistory* history = nullptr);

}  // namespace dravel
