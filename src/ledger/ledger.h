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
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "ledger/claim_broker.h"
#include "ledger/history.h"
#include "ledger/prune_grace.h"
#include "platform/file_system.h"
#include "platform/process_mark.h"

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
  // The report of its last failure of this content; empty once delivered.
  std::string lastError;

  bool owed() const { return failures > 0; }
  // Owed with no retry time of its own: a rule that removes the source,
  // waiting for an earlier rule of its group to deliver first.
  bool waiting() const { return failures > 0 && nextRetry == WallTime{}; }
  // Neither delivered nor failed: cleared by `dravel redeliver`, or in a
  // fleet claimed by an instance that recorded no outcome yet. The rule
  // handles the file at the next pass (claiming it first), though the record
  // says handled.
  bool cleared() const { return deliveredAt == WallTime{} && failures == 0; }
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
  // Set on the record of a file set aside in quarantine, kept under its
  // quarantine path: the source path it was taken from.
  std::string quarantinedFrom;

  const RuleState* rule(std::int64_t key) const;
  RuleState& ruleFor(std::int64_t key);  // adds an empty one when missing
  // True when `hash` may stand for the file the path names now, whose
  // identity is `now`, without reading it again. A fingerprint taken within
  // a second after the file's last change may miss a later change that left
  // the times as they were, so it is not reused.
  bool fingerprintFits(const FileIdentity& now) const;
  friend bool operator==(const LedgerRecord&, const LedgerRecord&) = default;
};

// What the scan needs of a record to pass a listed file by: enough to tell
// whether any rule would act on it.
struct RecordHead {
  bool hashed = false;  // a fingerprint is recorded
  bool handled = false;
  FileIdentity identity;
  WallTime takenAt{};
  std::int32_t group = 0;
  bool owesAny = false;  // a rule record is owed or cleared
};
RecordHead headOf(const LedgerRecord& record);

// True when `hash`, taken at `takenAt` from the file `then`, may stand for
// the file whose identity is `now` (see LedgerRecord::fingerprintFits).
bool fingerprintFits(const FileIdentity& then, WallTime takenAt, const FileIdentity& now);

// The names a complete listing of a directory held, for pruning its
// records: kept as 64-bit hashes, so a listing of millions of files need not
// stay in memory until its records are pruned. Two names with one hash
// (about one chance in ten million among a million names) only keep the
// record of a file that went until its twin goes too.
class ListedNames {
 public:
  ListedNames() = default;
  ListedNames(std::initializer_list<std::string_view> names);  // sealed

  void add(std::string_view name) { hashes_.push_back(hashOf(name)); }
  // Once every name was added, before contains().
  void seal();
  bool contains(std::string_view name) const;
  bool empty() const { return hashes_.empty(); }

  // How many of the names had a record when they were listed (the sum of
  // settleListed's answers): with every record listed none is pruned.
  std::size_t recorded = 0;

 private:
  static std::uint64_t hashOf(std::string_view name);
  std::vector<std::uint64_t> hashes_;
};

// What a listing says of a regular file's identity; for a file the listing
// did not look at (a pass trusting the watch), the recorded one: the file is
// taken to be as it was when its fingerprint was taken.
const FileIdentity& listedOrRecorded(const DirEntry& entry, const RecordHead& recorded);
const FileIdentity& listedOrRecorded(const DirEntry& entry, const LedgerRecord& recorded);

// A request of `dravel redeliver`: the next pass handles `path` again with
// every rule of its group, or with rule `rule` only.
struct Redelivery {
  std::int64_t id = 0;  // the request's number in the store, ascending
  std::string path;
  std::optional<std::int64_t> rule;
  WallTime requestedAt{};
};

// A command's intent, made durable before an exec rule's command starts: a
// start that finds one knows the command was running when the service died
// and may have run. It ends with the next outcome of its rule stored for
// the path (unless held), with the path's record, or with a redelivery.
struct CommandIntent {
  std::int64_t rule = 0;  // the rule's key in its group
  WallTime since{};       // when the command was about to start
  std::string hash;       // the content it ran on; empty: not taken
  // Interrupted and kept for an operator (exec_after_crash: hold): only a
  // redelivery ends it.
  bool held = false;
  // The command's process group once it runs: a restart ends it if it still
  // runs, before the command starts again.
  ProcessMark group;
  friend bool operator==(const CommandIntent&, const CommandIntent&) = default;
};

// The per-file test settleListed applies: true when no rule of `group`
// would act on a file listed with `listed` whose record is `recorded`.
using OwnsNothing = bool (*)(const RecordHead& recorded, const FileIdentity& listed,
                             std::int32_t group);

class Ledger {
 public:
  virtual ~Ledger() = default;

  virtual std::optional<LedgerRecord> lookup(const std::string& path) const = 0;
  // Replaces the record of `path`.
  virtual void store(const std::string& path, LedgerRecord record) = 0;
  virtual void erase(const std::string& path) = 0;

  // After a complete listing of `dir` (an absolute path without a trailing
  // separator) that began at `listedAt`: removes the records of files
  // directly in `dir` whose names are not `present`, that were not stored
  // since `listedAt` and whose `grace` is over (see missedAgain). How long
  // each file has been missing is held in memory only.
  virtual void pruneDirectory(const std::string& dir, const ListedNames& present,
                              std::chrono::steady_clock::time_point listedAt,
                              const PruneGrace& grace) = 0;
  // The same, forgetting at the first listing that misses a file.
  void pruneDirectory(const std::string& dir, const ListedNames& present,
                      std::chrono::steady_clock::time_point listedAt) {
    pruneDirectory(dir, present, listedAt, PruneGrace::atOnce());
  }
  // For a part of a listing of `dir` (`entries` in any order): with
  // `settled` sets (*settled)[i] (sized like `entries`) for every regular
  // file entries[i] that `ownsNothing` for group `group` (with the identity
  // listedOrRecorded gives), so the scan need not queue it. Returns how many
  // of the entries have a record. The test is the caller's: what a rule
  // would do with a file is decided above the ledger.
  virtual std::size_t settleListed(const std::string& dir, std::span<const DirEntry> entries,
                                   std::int32_t group, OwnsNothing ownsNothing,
                                   std::vector<char>* settled);
  // Both for a whole listing at once.
  void reconcileListing(const std::string& dir, const std::vector<DirEntry>& entries,
                        std::chrono::steady_clock::time_point listedAt, std::int32_t group,
                        OwnsNothing ownsNothing, std::vector<char>* settled);
  // Removes records of groups, and rule records of rules, for which
  // `exists(group, key)` is false (key -1 asks for the group alone), after
  // a configuration reload.
  virtual void retain(const std::function<bool(std::int32_t group, std::int64_t key)>& exists) = 0;

  // Makes everything stored so far durable (a no-op for memory only); called
  // at the orderly stop. On an error *unwritten is how many paths' changes
  // are still not in the store: their files are handled again after a
  // restart.
  virtual Error flush(std::size_t* unwritten) = 0;
  Error flush() {
    std::size_t unwritten = 0;
    return flush(&unwritten);
  }

  virtual std::size_t records() const = 0;  // number of paths
  virtual std::size_t owed() const = 0;     // rule records with failures

  // Redelivery requests other processes left in the store, oldest first,
  // without those applied already. A store no other process sees has none.
  virtual std::vector<Redelivery> pendingRedeliveries() = 0;
  // Applies a request from pendingRedeliveries(): removes the record of its
  // path, or with a rule clears that rule's state (see RuleState::cleared),
  // logs what it did and removes the request from the store with the
  // change. The caller keeps workers off the path meanwhile.
  virtual void applyRedelivery(const Redelivery& request) = 0;

  // The intents of commands started on `path` that have not ended, by rule.
  virtual std::vector<CommandIntent> intents(const std::string& path) const = 0;
  // Records `intent` for `path` (replacing its rule's) and returns once it
  // is durable, or with the error that kept it from being so (reported).
  virtual Error recordIntent(const std::string& path, CommandIntent intent) = 0;
  // The same, written with the next commit rather than waited for: for what
  // only helps a restart (the command's process group).
  virtual void noteIntent(const std::string& path, CommandIntent intent) = 0;

  // The history kept with this ledger; null when history is off.
  virtual History* history() { return nullptr; }

  // The records that need an operator's eye now: a rule owed (failing or
  // waiting) or cleared, or the file quarantined; at most `limit`, in no
  // particular order (the caller sorts). Read from memory.
  struct Attention {
    std::string path;
    LedgerRecord record;
  };
  virtual std::vector<Attention> needingAttention(std::size_t limit) const {
    (void)limit;
    return {};
  }

 protected:
  // reconcileListing's first half: settles a whole listing and gives its
  // names for pruning.
  ListedNames settleWhole(const std::string& dir, const std::vector<DirEntry>& entries,
                          std::int32_t group, OwnsNothing ownsNothing, std::vector<char>* settled);
};

// What the opener of a persistent ledger gives it.
struct LedgerOpenOptions {
  // Called by the writer before it commits a batch, with no lock of the
  // ledger held. The service passes what writes the transfer journal's lines
  // made so far, so a crash never leaves the journal short of a delivery the
  // ledger holds as done. Empty: nothing is called.
  std::function<void()> beforeCommit;
  // Group commit: a batch as soon as the writer is free, holding what
  // arrived meanwhile, but at most one per commitInterval (zero: none
  // between) unless commitWindowPaths paths wait; a caller of store() that
  // finds that many queued waits for the writer. So a crash repeats at most
  // the work in flight, the batch being written and the one gathering.
  std::chrono::milliseconds commitInterval{10};
  std::size_t commitWindowPaths = 256;
  // What the history kept with the ledger holds; a zero age: none is kept.
  HistoryLimits history;
};

// A ledger in memory only: everything is forgotten at a restart.
std::unique_ptr<Ledger> newMemoryLedger();
// The same with a history in memory, bounded by `history` (a zero age: none).
std::unique_ptr<Ledger> newMemoryLedger(HistoryLimits history);

// The ledger kept in the SQLite file `path` (created on first use, WAL
// journal). Writes are batched by one writer thread (a transaction as soon
// as the writer is free, holding whatever arrived meanwhile, at most one per
// commit interval), so a crash loses at most the batch being written and
// what arrived since. A file that is not a ledger, is corrupt or has a newer schema is an
// error naming it; it is never replaced.
Error openSqliteLedger(const std::string& path, const LedgerOpenOptions& options,
                       std::unique_ptr<Ledger>* out);

// For the command line, beside a running service. Both fail when `ledgerPath`
// does not exist (it is never created here) or is not a ledger.
//
// Reads the record of `path` and the redelivery requests waiting for it from
// the SQLite ledger `ledgerPath` through a query-only connection, which
// changes nothing; *record is empty when the ledger holds none.
Error readSqliteLedger(const std::string& ledgerPath, const std::string& path,
                       std::optional<LedgerRecord>* record, std::vector<Redelivery>* waiting,
                       std::vector<CommandIntent>* intents = nullptr);
// Leaves `request` (its path and rule) in the SQLite ledger `ledgerPath` for
// the service, which applies it before its next pass, or before its first
// after a start. Sets request->id and request->requestedAt.
Error requestSqliteRedelivery(const std::string& ledgerPath, Redelivery* request);

// True when `stateFile` names a PostgreSQL database (a postgresql:// or
// postgres:// URI) rather than an SQLite file.
bool isPostgresLedger(const std::string& stateFile);

// Where `conninfo` leads, as postgresql://user@host:port/db, for messages:
// no password and no other parameter.
std::string redactConninfo(const std::string& conninfo);

struct FleetOptions {
  std::string instance;            // this instance's name in claims
  std::chrono::seconds lease{60};  // a claim's life without renewal
};

// A ledger and the broker that says which instance handles a file. The
// ledger is declared last, so it goes first: its last write may still
// consult the claims.
struct OpenedLedger {
  std::unique_ptr<ClaimBroker> claims;
  std::unique_ptr<Ledger> ledger;
};

// The ledger shared by a fleet of instances in the PostgreSQL database
// `conninfo` names: the schema is created and migrated on first use, this
// instance registers itself, and the claims decide which instance handles a
// file. An unreachable database or a newer schema is an error.
Error openPostgresLedger(const std::string& conninfo, const FleetOptions& fleet,
                         const LedgerOpenOptions& options, OpenedLedger* out);

}  // namespace dravel
