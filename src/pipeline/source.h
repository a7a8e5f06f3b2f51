// The file an item names, as the rules see it: looked at once per item, so
// every rule compares and handles the same file. The look reuses the
// recorded fingerprint while the path still names the file it was taken
// from; otherwise it opens the file (never through a link) and the caller,
// once the file counts as settled, reads it, or defers the read until
// something needs the content.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "ledger/ledger.h"
#include "pipeline/gates.h"
#include "pipeline/record_update.h"
#include "platform/file_system.h"

namespace dravel {

struct Source {
  enum class State {
    kReady,     // fingerprint known (or owed); `file` is open unless not needed yet
    kGone,      // vanished since the scan
    kFailed,    // cannot be opened or read: reported
    kUnsettled  // still changing (min_age), or changed since the look
  };
  State state = State::kReady;
  std::string hash;
  FileIdentity identity;
  WallTime takenAt{};
  // False while the fingerprint is owed: the file was checked, but a move
  // that succeeds records nothing, so it is opened and read only when
  // something else needs it. True from the look on when the recorded
  // fingerprint was reused.
  bool hashed = true;
  // The file as it was checked and read, kept open for the rules: what they
  // copy or upload is that file, whatever the path names meanwhile. A move
  // renames it only while the path still names it.
  std::shared_ptr<const SourceFile> file;
  // A small file's bytes as they were fingerprinted, kept when a copy is
  // to follow, which then writes them instead of reading the file again.
  std::string content;

  Fingerprint fingerprint() const { return Fingerprint{hash, identity, takenAt}; }
};

// Looks at `src`: reuses `recorded`'s fingerprint where it fits (hashed,
// no file open), otherwise opens the file, or with `deferHash` only looks at
// its status (hashed false). Whatever the look did not show to be a regular
// file gets the open's own report; a vanished file is logged at debug level.
Source lookAtSource(const std::string& src, const std::optional<LedgerRecord>& recorded,
                    bool deferHash);

// The source stage for the first rule that selects an item: the look, then
// for a file opened or looked at (no fingerprint reused) the settle gate at
// the moment `now()` gives, then the read unless `deferHash`.
struct SourceLook {
  const std::optional<LedgerRecord>* recorded = nullptr;
  bool deferHash = false;
  bool keepContent = false;  // a copy follows: keep a small file's bytes
  SettleGate* settling = nullptr;
  LookAgain* lookAgain = nullptr;
  std::chrono::seconds minAge{0};
  Moment (*now)() = nullptr;
  std::chrono::steady_clock::time_point (*steadyNow)() = nullptr;
};
Source lookAtItemSource(const std::string& src, const SourceLook& look);

// Reads the opened source for its fingerprint, once; `keepContent` keeps a
// small file's bytes. A read that fails is reported and fails the source.
void takeFingerprint(Source* source, const std::string& src, WallTime takenAt, bool keepContent);

// Opens the source when its fingerprint was taken from the ledger or owed.
// The file must still be the one the fingerprint belongs to; one that
// changed since is left for the next pass, which sees the change.
bool openSource(Source* source, const std::string& src);

// The fingerprint a deferred look still owes, taken at `now` (the item's
// moment, before the read: the earlier time only makes the fingerprint's
// later reuse more careful). False when the file changed, went or could not
// be read (reported), which ends the rule loop.
bool owedFingerprint(Source* source, const std::string& src, WallTime now, bool keepContent);

// Takes the fingerprint a delivery computed of the bytes it sent (`hash`,
// empty: none), where the source's fingerprint was owed. `unsure`: the
// delivery could not take one that stands for what it sent; the source
// then counts as changed, and nothing is recorded of it.
void adoptFingerprint(Source* source, std::string hash, WallTime takenAt, bool unsure = false);

}  // namespace dravel
