// FleetClaims' shares and the claims it takes ahead for a listing slice
// (see pg_claims.h).
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/path_rules.h"
#include "ledger/pg_claims.h"
#include "logging/logger.h"

namespace dravel::pg {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The most files one statement claims ahead: a listing slice.
constexpr std::size_t kAheadBatch = 1024;
// How old the view of the members may be when a listing or a batch of
// claims relies on it: an instance that joins is seen within this.
constexpr auto kShareFresh = std::chrono::milliseconds(500);

std::int64_t steadyNs() { return SteadyClock::now().time_since_epoch().count(); }

// Takes each row when nobody holds it (or the holder's lease ran out, where
// takeover is allowed) and returns, for every path, whether it was taken and
// what the row records; a row made here names no content yet. What the row
// says of the content is weighed when a worker asks, with the fingerprint.
// Rows are locked in path order, as every instance sends them, so two
// batches that meet wait for each other rather than deadlock.
const char* const kClaimAheadSql =
    "WITH b AS (SELECT * FROM jsonb_to_recordset($1::jsonb) AS x(p text)),"
    " c AS (INSERT INTO dravel_rules AS r (path, rule_key, hash, holder, lease_until,"
    "   claimed_at)"
    "  SELECT p, $2, '', $3, now() + make_interval(secs => $4), now() FROM b"
    "  ON CONFLICT (path, rule_key) DO UPDATE SET holder = excluded.holder,"
    "   lease_until = excluded.lease_until, claimed_at = now(), claim_ino = NULL,"
    "   claim_size = NULL"
    "  WHERE (r.holder IS NULL OR (r.lease_until < now() AND $5))"
    // A delivered row is not taken: its content decides, the claim's way.
    "   AND NOT (r.delivered_at_ns <> 0 AND r.failures = 0)"
    "  RETURNING r.path, r.hash, r.delivered_at_ns <> 0 AND r.failures = 0 AS done, r.failures,"
    "   r.next_retry_ns)"
    " SELECT b.p, c.path IS NOT NULL, coalesce(c.hash, o.hash, ''),"
    "  coalesce(c.done, o.delivered_at_ns <> 0 AND o.failures = 0, false),"
    "  coalesce(c.failures, o.failures, 0), coalesce(c.next_retry_ns, o.next_retry_ns, 0), o.holder"
    " FROM b LEFT JOIN c ON c.path = b.p"
    " LEFT JOIN dravel_rules o ON c.path IS NULL AND o.path = b.p AND o.rule_key = $2";

// Makes a claim taken ahead this content's, as a lone claim would: granted
// only while this instance's lease still runs (nobody can have taken the
// row over), renewed, and the row's state reset when it is for other
// content, so no look at the row takes the old state for the new one.
const char* const kClaimConfirmSql =
    "UPDATE dravel_rules SET lease_until = now() + make_interval(secs => $5), claimed_at = now(),"
    " delivered_at_ns = CASE WHEN hash = $3 THEN delivered_at_ns ELSE 0 END,"
    " target = CASE WHEN hash = $3 THEN target ELSE '' END,"
    " failures = CASE WHEN hash = $3 THEN failures ELSE 0 END,"
    " next_retry_ns = CASE WHEN hash = $3 THEN next_retry_ns ELSE 0 END,"
    " last_error = CASE WHEN hash = $3 THEN last_error ELSE '' END, hash = $3"
    " WHERE path = $1 AND rule_key = $2 AND holder = $4 AND lease_until > now() RETURNING 1";

}  // namespace

void FleetClaims::setMembers(std::vector<std::string> live) {
  auto share = std::make_shared<const FleetShare>(name(), std::move(live));
  std::lock_guard lock(mu_);
  share_ = std::move(share);
  shareAtNs_ = steadyNs();
}

void FleetClaims::refreshShare() {
  {
    std::lock_guard lock(mu_);
    if (share_ != nullptr &&
        steadyNs() - shareAtNs_ < std::chrono::nanoseconds(kShareFresh).count()) {
      return;
    }
  }
  Result r;
  Error e = claimConn_.run("members",
                           "SELECT name FROM dravel_instances"
                           " WHERE last_seen > now() - make_interval(secs => $1)",
                           {leaseSeconds_}, &r);
  if (!e.ok()) {
    // The last view stands; the heartbeat notices an outage.
    if (!claimConn_.ok()) markDown(e);
    std::lock_guard lock(mu_);
    shareAtNs_ = steadyNs();
    if (share_ == nullptr)
      share_ = std::make_shared<const FleetShare>(name(), std::vector<std::string>{});
    return;
  }
  std::vector<std::string> live;
  for (int i = 0; i < r.rows(); ++i) live.push_back(r.text(i, 0));
  setMembers(std::move(live));
}

void FleetClaims::settleShare(const std::string& dir, std::span<const DirEntry> entries,
                              const std::vector<char>& known, std::vector<char>* settled) {
  if (!up()) return;  // nothing is claimed meanwhile; workers say so
  {
    std::lock_guard claimLock(claimMu_);
    refreshShare();
  }
  const std::int64_t now = steadyNs();
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].type != DirEntry::Type::kRegular || (*settled)[i]) continue;
    std::string path = joinPath(dir, entries[i].name);
    if (!share_->mine(path)) {
      if (!known[i]) (*settled)[i] = 1;
      continue;
    }
    noted_.try_emplace(std::move(path)).first->second.sinceNs = now;
  }
}

bool FleetClaims::claimTells(const std::string& path) const {
  std::lock_guard lock(mu_);
  return noted_.contains(path);
}

std::optional<ClaimBroker::Claim> FleetClaims::claimNoted(const std::string& path,
                                                          std::int64_t ruleKey,
                                                          const std::string& hash, bool takeover) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(mu_);
    auto n = noted_.find(path);
    if (n == noted_.end()) return std::nullopt;
    if (!n->second.asked.contains(ruleKey)) {
      // This file and the noted ones after it, as the queue gives them, that
      // are still this instance's.
      for (auto it = n; it != noted_.end() && batch.size() < kAheadBatch; ++it) {
        if (it->second.asked.contains(ruleKey)) continue;
        if (it != n && !share_->mine(it->first)) continue;
        // A claim this instance holds already belongs to an item in flight.
        if (auto h = held_.find(it->first); h != held_.end() && h->second.contains(ruleKey)) {
          continue;
        }
        batch.push_back(it->first);
      }
    }
  }
  if (!batch.empty()) {
    refreshShare();
    std::lock_guard lock(mu_);
    if (!share_->mine(path)) {
      // Another instance owns it now (one joined, or came back after an
      // outage): it lists the file itself. The record this item stores
      // must not pass the rule for done, so it is read again later.
      PendingChange change;
      dropNoted(path, &change.claimedPart().releases);
      if (!change.claimed->releases.empty()) pendingReleases_.emplace_back(path, std::move(change));
      stale_.insert(path);
      refused_.insert(path);
      return Claim{Kind::kHeld, share_->owner(path)};
    }
    std::erase_if(batch, [&](const std::string& p) { return !share_->mine(p); });
  }
  if (!batch.empty()) {
    if (Error e = claimAhead(batch, ruleKey, takeover); !e.ok()) {
      if (!claimConn_.ok()) {
        // The statement may have been carried out with its answer lost:
        // the claims are let go once the database is back.
        {
          std::lock_guard lock(mu_);
          for (const std::string& p : batch) {
            PendingChange change;
            change.claimedPart().releases.insert(ruleKey);
            pendingReleases_.emplace_back(p, std::move(change));
          }
        }
        markDown(e);
        return unavailable(path, ruleKey);
      }
      log.warningf("ledger: claim of {} failed: {}", path, e.text());
      return Claim{Kind::kHeld, {}};
    }
  }
  {
    std::lock_guard lock(mu_);
    auto n = noted_.find(path);
    if (n == noted_.end()) return std::nullopt;
    auto a = n->second.ahead.find(ruleKey);
    if (a == n->second.ahead.end()) return std::nullopt;  // let go meanwhile: claim it alone
    const Ahead ahead = std::move(a->second);
    n->second.ahead.erase(a);
    const bool same = ahead.hash == hash;
    const std::int64_t nowNs = nsFromWall(std::chrono::system_clock::now());
    // A row delivered for other content is claimed alone, as the content
    // of a changed file is.
    if (!ahead.taken && ahead.done && !same) return std::nullopt;
    if (!ahead.taken || (same && ahead.done) ||
        (same && ahead.failures > 0 && ahead.nextRetryNs > nowNs)) {
      // Delivered, or owed later, by an instance before: a claim taken
      // goes back with the item, the row as it was. Refused as a lone claim
      // would be: the record is read again.
      if (ahead.taken) n->second.ahead.emplace(ruleKey, ahead);
      stale_.insert(path);
      refused_.insert(path);
      if (same && ahead.done) return Claim{Kind::kDone, {}};
      return Claim{Kind::kHeld, ahead.holder};
    }
    // A claim taken ahead is trusted for half a lease: the heartbeat
    // renews it meanwhile, and a late one cannot have let another instance
    // take it over before then.
    const bool fresh =
        steadyNs() - ahead.atNs < std::chrono::nanoseconds(options_.lease).count() / 2;
    if (ahead.hash.empty() && fresh) {
      held_[path].insert(ruleKey);
      stamps_[path][ruleKey] = hash;
      return Claim{};
    }
  }
  Result r;
  Error e = claimConn_.run("claim_confirm", kClaimConfirmSql,
                           {path, std::to_string(ruleKey), hash, name(), leaseSeconds_}, &r);
  std::lock_guard lock(mu_);
  if (e.ok() && r.rows() > 0) {
    held_[path].insert(ruleKey);
    return Claim{};
  }
  if (e.ok()) {
    // The lease ran out meanwhile: the row may be another's now.
    stale_.insert(path);
    refused_.insert(path);
    noted_[path].ahead.emplace(ruleKey, Ahead{});
    return Claim{Kind::kHeld, {}};
  }
  // Let go with the item, the row as it was.
  Ahead back;
  back.taken = true;
  back.atNs = steadyNs();
  noted_[path].ahead.emplace(ruleKey, std::move(back));
  if (!claimConn_.ok()) {
    markDown(e);
    unasked_[path].insert(ruleKey);
    return Claim{Kind::kUnavailable, {}};
  }
  log.warningf("ledger: claim of {} failed: {}", path, e.text());
  return Claim{Kind::kHeld, {}};
}

Error FleetClaims::claimAhead(const std::vector<std::string>& paths, std::int64_t ruleKey,
                              bool takeover) {
  nlohmann::json rows = nlohmann::json::array();
  for (const std::string& p : paths) rows.push_back({{"p", p}});
  const std::string text = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Result r;
  if (Error e = claimConn_.run(
          "claim_ahead", kClaimAheadSql,
          {text, std::to_string(ruleKey), name(), leaseSeconds_, takeover ? "true" : "false"}, &r);
      !e.ok()) {
    return e;
  }
  const std::int64_t now = steadyNs();
  std::lock_guard lock(mu_);
  for (const std::string& p : paths) {
    auto n = noted_.find(p);
    if (n != noted_.end()) n->second.asked.insert(ruleKey);
  }
  for (int i = 0; i < r.rows(); ++i) {
    Ahead a;
    a.taken = r.boolean(i, 1);
    a.hash = r.text(i, 2);
    a.done = r.boolean(i, 3);
    a.failures = static_cast<std::int32_t>(r.integer(i, 4));
    a.nextRetryNs = r.integer(i, 5);
    if (!r.null(i, 6)) a.holder = r.text(i, 6);
    a.atNs = now;
    auto n = noted_.find(r.text(i, 0));
    if (n != noted_.end()) {
      n->second.ahead[ruleKey] = std::move(a);
    } else if (a.taken) {
      // The item ended meanwhile: let the claim go.
      PendingChange change;
      change.claimedPart().releases.insert(ruleKey);
      pendingReleases_.emplace_back(r.text(i, 0), std::move(change));
    }
  }
  return Error();
}

void FleetClaims::dropNoted(const std::string& path, std::set<std::int64_t>* releases) {
  auto n = noted_.find(path);
  if (n == noted_.end()) return;
  for (const auto& [k, a] : n->second.ahead) {
    if (a.taken) releases->insert(k);
  }
  noted_.erase(n);
}

void FleetClaims::sweepAhead() {
  // Long enough for a slice's files to wait in the queue behind slow
  // deliveries; a claim let go early is only asked again alone.
  const std::int64_t age =
      std::chrono::nanoseconds(
          std::max<std::chrono::seconds>(5 * options_.lease, std::chrono::seconds(30)))
          .count();
  const std::int64_t now = steadyNs();
  std::vector<std::pair<std::string, PendingChange>> releases;
  {
    std::lock_guard lock(mu_);
    releases.swap(pendingReleases_);
    for (auto n = noted_.begin(); n != noted_.end();) {
      // A file listed again and again but never queued (excluded, say)
      // keeps its note, not its claims. One whose claims went is asked
      // again alone.
      PendingChange change;
      std::erase_if(n->second.ahead, [&](const auto& entry) {
        const Ahead& a = entry.second;
        if (now - a.atNs < age) return false;
        if (a.taken) change.claimedPart().releases.insert(entry.first);
        return true;
      });
      if (change.claimed != nullptr) releases.emplace_back(n->first, std::move(change));
      if (n->second.ahead.empty() && now - n->second.sinceNs >= age) {
        n = noted_.erase(n);
      } else {
        ++n;
      }
    }
  }
  for (auto& [path, change] : releases) queue_(path, std::move(change));
}

}  // namespace dravel::pg
