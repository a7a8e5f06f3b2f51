// Fleet claims in the shared PostgreSQL ledger, and the heartbeat that
// keeps them.
//
// A rule row (path, rule) carries its claim, holder and lease end. A claim
// is one INSERT ... ON CONFLICT DO UPDATE ... WHERE that takes the row when
// nobody holds it, when this instance does, or when the holder's lease ran
// out, unless the row already records a delivery of this very content. Why
// that and not SKIP LOCKED or advisory locks: the claim must outlive the
// transaction (a copy may take minutes, and a row lock or a
// transaction-level advisory lock would pin a connection and a transaction
// per file), and a session advisory lock dies with the connection, which a
// network blip would turn into a duplicate delivery. ON CONFLICT also
// re-checks its WHERE against the latest committed version of the row, so a
// claim racing the holder's delivery sees that delivery and is refused. The
// delivery and the release of its claim are one UPDATE of the same row (the
// store's write).
//
// Leases: the heartbeat renews every lease this instance holds and its row
// in the instances table. After the database comes back from an outage
// every lease has run out, the live holders' too; so an instance takes over
// nobody's claims for a while after it (re)connects, which gives the holders
// time to reconnect, renew and record what they finished meanwhile.
//
// The claims also answer for the records (SharedRecords): only the rules
// this instance claimed are written, and a record another instance's
// outcome overtook is read again.
//
// Shares (pg_share_claims.cc): the live instances (a heartbeat within the
// lease) divide the files by rendezvous hashing of their paths
// (fleet_share.h). A listing settles the files of other instances' shares
// without a round trip; this instance's files are claimed ahead, all the
// files of a listing slice for a rule in one statement, when a worker first
// asks for one of them, and each claim is then decided on what that
// statement returned. Such a file's record is read from the database only
// after a claim was refused: the claim says what others recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ledger/claim_broker.h"
#include "ledger/fleet_share.h"
#include "ledger/ledger.h"
#include "ledger/ledger_store.h"
#include "ledger/pg_connection.h"
#include "ledger/write_behind.h"

namespace dravel::pg {

// Reconnection: the first retry after this, doubling up to kRetryMax.
constexpr auto kRetryFirst = std::chrono::milliseconds(500);
constexpr auto kRetryMax = std::chrono::seconds(5);

class FleetClaims final : public ClaimBroker, public SharedRecords {
 public:
  FleetClaims(const std::string& conninfo, FleetOptions options);
  ~FleetClaims() override;

  // Connects, creates or migrates the schema and registers this instance.
  Error open();
  // Where released claims are queued for the store's writer; before start().
  void attach(std::function<void(const std::string&, PendingChange)> queue) {
    queue_ = std::move(queue);
  }
  // Starts the heartbeat; the connections reconnect from now on.
  void start();

  Claim claim(const std::string& path, std::int64_t ruleKey, const std::string& hash,
              const FileIdentity& identity) override;
  bool claimsByContent() const override { return true; }
  void releaseClaims(const std::string& path) override;

  bool beforeStore(const std::string& path, LedgerRecord* record, PendingChange* change) override;
  void forget(const std::string& path) override;
  bool stale(const std::string& path) const override;
  void fetched(const std::string& path) override;
  void settleShare(const std::string& dir, std::span<const DirEntry> entries,
                   const std::vector<char>& known, std::vector<char>* settled) override;
  bool claimTells(const std::string& path) const override;

  // False while the database is known to be unreachable.
  bool up() const { return up_.load(std::memory_order_acquire); }
  // The shared ledger stopped answering: claims pause until the heartbeat
  // reconnects. Reported once per outage here, then once per retry.
  void markDown(const Error& err) const;
  // Paths whose outcomes the database refused: read them again.
  void markStale(const std::vector<std::string>& paths);

  const std::string& name() const { return options_.instance; }
  Counter* roundTrips() { return &roundTrips_; }

 private:
  Claim unavailable(const std::string& path, std::int64_t ruleKey);

  // What a claim taken ahead found in the rule's row.
  struct Ahead {
    bool taken = false;  // this instance holds the row now
    std::string holder;  // not taken: who holds it, when known
    std::string hash;    // the content the row's state is for; empty: none
    bool done = false;   // delivered, no failure since
    std::int32_t failures = 0;
    std::int64_t nextRetryNs = 0;
    std::int64_t atNs = 0;  // steady time of the claim
  };
  // The files noted by settleShare, until their item ends.
  struct Noted {
    std::int64_t sinceNs = 0;             // steady
    std::set<std::int64_t> asked;         // rules whose claims were sent ahead
    std::map<std::int64_t, Ahead> ahead;  // their answers, until a worker asks
  };
  // REQUIRES: claimMu_ held. The claim of a noted file: decided on the
  // answer of a claim taken ahead, sending one for the file and the noted
  // files after it first. Empty when the file is not noted for the rule.
  std::optional<Claim> claimNoted(const std::string& path, std::int64_t ruleKey,
                                  const std::string& hash, bool takeover);
  // REQUIRES: claimMu_ held. Takes the claims of `paths` (sorted, unique)
  // for `ruleKey` in one statement and notes the answers.
  Error claimAhead(const std::vector<std::string>& paths, std::int64_t ruleKey, bool takeover);
  // REQUIRES: claimMu_ held. Reads the live members again once the view
  // is older than kShareFresh.
  void refreshShare();
  void setMembers(std::vector<std::string> live);
  // The heartbeat's: lets go of claims taken ahead that no worker asked
  // for in a long while (their file was never queued), and of old notes.
  void sweepAhead();
  // REQUIRES: mu_ held. Moves the unasked claims taken ahead for `path`
  // into `releases`, forgetting the note.
  void dropNoted(const std::string& path, std::set<std::int64_t>* releases);
  void beatLoop();
  Error beat();

  const FleetOptions options_;
  const std::string leaseSeconds_;
  Counter roundTrips_;  // every statement sent, by every connection of the ledger
  std::function<void(const std::string&, PendingChange)> queue_;

  // Lock order: claimMu_, then mu_; neither is held while a change is
  // queued. Logging happens with none held except claimMu_.
  std::mutex claimMu_;
  Connection claimConn_;  // guarded by claimMu_
  Connection beatConn_;   // the heartbeat thread's
  std::string runStart_;  // the database's time at open(); set before the heartbeat starts

  mutable std::atomic<bool> up_{true};
  // Steady nanoseconds before which no expired claim of another instance is
  // taken over (after a reconnection).
  std::atomic<std::int64_t> takeoverAfterNs_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable wake_;  // the heartbeat's
  // Claims granted to this instance and not yet handed to the writer, by
  // path. Guarded by mu_.
  std::map<std::string, std::set<std::int64_t>> held_;
  // Rules whose claim could not be asked (the database was away), by path,
  // until the item's record is stored. Guarded by mu_.
  std::map<std::string, std::set<std::int64_t>> unasked_;
  // Paths another instance delivered meanwhile: the cached record is stale;
  // the next lookup reads the database. Guarded by mu_.
  std::unordered_set<std::string> stale_;
  // Paths whose item in flight had a claim refused, until it ends: the
  // record it stores is not kept, even when a pass read the database (and
  // cleared `stale_`) between the refusal and the store. Guarded by mu_.
  std::unordered_set<std::string> refused_;
  // Claims granted from a claim taken ahead: the content to name in the
  // row should they be let go without an outcome. Guarded by mu_.
  std::map<std::string, std::map<std::int64_t, std::string>> stamps_;
  std::map<std::string, Noted> noted_;       // guarded by mu_; ordered: a slice is neighbours
  std::shared_ptr<const FleetShare> share_;  // guarded by mu_
  std::int64_t shareAtNs_ = 0;               // guarded by mu_: steady time of the view
  // Claims taken ahead for files whose item ended first, until the
  // heartbeat queues their release. Guarded by mu_.
  std::vector<std::pair<std::string, PendingChange>> pendingReleases_;
  bool stop_ = false;  // guarded by mu_
  std::thread heartbeat_;
};

}  // namespace dravel::pg
