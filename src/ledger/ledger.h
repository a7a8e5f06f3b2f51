// The delivery ledger: what is known of each source file, keyed by its
// absolute path. One record per path holds the fingerprint of the content and
// the identity of the file it was taken from, and per rule of the group that
// handled it, when that rule last delivered the file and where to, or, for a
// rule that failed, how often it failed and when it is due again.
//
// The worker and the scanner see only this interface; the store behind it
// may be memory only, or memory backed by a file that survives restarts.
// Every operation is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/file_system.h"

namespace dravel {

// One rule's record for one file.
struct RuleState {
  std::int64_t key = 0;  // the rule's key in its group
  // Last delivery: when (0: never) and where (destination path, or
  // "sftp://login@server:port/remote/path" for an upload, the command for
  // exec).
  WallTime deliveredAt{};
  std::string target;
  // Failures since the last delivery of this content; 0: nothing owed.
  std::int32_t failures = 0;
  WallTime nextRetry{};  // when an owed rule is due again

  bool owed() const { return failures > 0; }
  friend bool operator==(const RuleState&, const RuleState&) = default;
};

struct LedgerRecord {
  // MD5 of the content as 32 lower-case hex characters; empty when the file
  // was never read.
  std::string hash;
  // True once a rule handled this content: rules without an owed record
  // then skip it as already transferred.
  bool handled = false;
  FileIdentity identity;         // the file as it was when `hash` was taken
  WallTime takenAt{};            // when `hash` was taken
  std::int32_t group = 0;        // index of the scan group that handled it
  std::vector<RuleState> rules;  // by ascending key

  const RuleState* rule(std::int64_t key) const;
  RuleState& ruleFor(std::int64_t key);  // adds an empty one when missing
  friend bool operator==(const LedgerRecord&, const LedgerRecord&) = default;
};

class Ledger {
 public:
  virtual ~Ledger() = default;

  virtual std::optional<LedgerRecord> lookup(const std::string& path) const = 0;
  // Replaces the record of `path`.
  virtual void store(const std::string& path, LedgerRecord record) = 0;
  virtual void erase(const std::string& path) = 0;

  // After a complete listing of `dir` (an absolute path without a trailing
  // separator) that began at `listedAt`: removes the records of files
  // directly in `dir` whose names are not in `present` (sorted ascending)
  // and that were not stored since `listedAt`.
  virtual void pruneDirectory(const std::string& dir, const std::vector<std::string>& present,
                              std::chrono::steady_clock::time_point listedAt) = 0;
  // Removes records of groups, and rule records of rules, for which
  // `exists(group, key)` is false (key -1 asks for the group alone), after
  // a configuration reload.
  virtual void retain(const std::function<bool(std::int32_t group, std::int64_t key)>& exists) = 0;

  // Makes everything stored so far durable (a no-op for memory only); called
  // at the orderly stop.
  virtual Error flush() = 0;

  virtual std::size_t records() const = 0;  // number of paths
  virtual std::size_t owed() const = 0;     // rule records with failures
};

// A ledger in memory only: everything is forgotten at a restart.
std::unique_ptr<Ledger> newMemoryLedger();

// The ledger kept in the SQLite file `path` (created on first use, WAL
// journal). Writes are batched by one writer thread (a transaction at most
// every ~100 ms or few thousand records), so a crash loses at most the last
// batch. A file that is not a ledger, is corrupt or has a newer schema is an
// error naming it; it is never replaced.
Error openSqliteLedger(const std::string& path, std::unique_ptr<Ledger>* out);

}  // namespace dravel
