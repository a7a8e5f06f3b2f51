#include "ledger/pg_claims.h"

#include <algorithm>

#include "base/backoff.h"
#include "logging/logger.h"
#include "metrics/fleet_view.h"

namespace dravel::pg {
namespace {

using SteadyClock = std::chrono::steady_clock;

const char* const kClaimSql =
    "WITH c AS ("
    " INSERT INTO dravel_rules AS r (path, rule_key, hash, holder, lease_until, claimed_at,"
    "  claim_ino, claim_size)"
    " VALUES ($1, $2, $3, $4, now() + make_interval(secs => $5), now(), $6, $7)"
    " ON CONFLICT (path, rule_key) DO UPDATE SET"
    "  holder = excluded.holder, lease_until = excluded.lease_until, claimed_at = now(),"
    "  claim_ino = excluded.claim_ino, claim_size = excluded.claim_size,"
    "  hash = excluded.hash,"
    "  delivered_at_ns = CASE WHEN r.hash = excluded.hash THEN r.delivered_at_ns ELSE 0 END,"
    "  target = CASE WHEN r.hash = excluded.hash THEN r.target ELSE '' END,"
    "  failures = CASE WHEN r.hash = excluded.hash THEN r.failures ELSE 0 END,"
    "  next_retry_ns = CASE WHEN r.hash = excluded.hash THEN r.next_retry_ns ELSE 0 END,"
    "  last_error = CASE WHEN r.hash = excluded.hash THEN r.last_error ELSE '' END"
    " WHERE NOT (r.hash = excluded.hash AND r.failures = 0 AND r.delivered_at_ns <> 0)"
    "  AND NOT (r.hash = excluded.hash AND r.failures > 0 AND r.next_retry_ns > $8)"
    // This instance's own live claim is not granted again either: it belongs
    // to an item whose outcome is still queued for the writer.
    "  AND (r.holder IS NULL OR (r.lease_until < now() AND $9))"
    " RETURNING 1)"
    " SELECT (SELECT count(*) FROM c), r.holder,"
    "  coalesce(r.hash = $3 AND r.failures = 0 AND r.delivered_at_ns <> 0, false)"
    " FROM (SELECT 1) AS one LEFT JOIN dravel_rules r ON r.path = $1 AND r.rule_key = $2";

}  // namespace

FleetClaims::FleetClaims(const std::string& conninfo, FleetOptions options)
    : options_(std::move(options)),
      leaseSeconds_(std::to_string(options_.lease.count())),
      claimConn_(conninfo, &roundTrips_),
      beatConn_(conninfo, &roundTrips_) {}

FleetClaims::~FleetClaims() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
  // Leaving: the others take this instance's share over at their next look
  // at the members, not a lease later. Its claims still run out as leases.
  if (beatConn_.ok()) {
    (void)beatConn_.run(
        "UPDATE dravel_instances SET last_seen = now() - make_interval(secs => $2)"
        " WHERE name = $1",
        {name(), std::to_string(options_.lease.count() + 1)});
  }
}

Error FleetClaims::open() {
  if (Error e = claimConn_.connect(); !e.ok()) return e;
  Connection& c = claimConn_;
  if (Error e = migrateSchema(c); !e.ok()) return e;
  Result r;
  // Another live instance under this name would renew and release this
  // one's claims as its own.
  if (Error e = c.run("SELECT 1 FROM dravel_instances WHERE name = $1"
                      " AND last_seen > now() - make_interval(secs => $2)",
                      {name(), leaseSeconds_}, &r);
      !e.ok()) {
    return e;
  }
  if (r.rows() > 0) {
    log.warningf(
        "ledger: another instance named {} was seen within the last {} s; every "
        "instance of a fleet needs a name of its own (instance_name)",
        name(), options_.lease.count());
  }
  // Claims left by this instance's previous run are not being worked on:
  // their leases end now, so they are taken over at once, and the heartbeat
  // renews only the claims made since this start. They keep their holder
  // (a released claim would read as a rule with nothing to do).
  if (Error e = c.run("SELECT now()", {}, &r); !e.ok()) return e;
  runStart_ = r.text(0, 0);
  if (Error e = c.run("UPDATE dravel_rules SET lease_until = now()"
                      " WHERE holder = $1 AND lease_until > now()",
                      {name()});
      !e.ok()) {
    return e;
  }
  if (Error e = c.run("INSERT INTO dravel_instances(name, started_at, last_seen)"
                      " VALUES($1, now(), now()) ON CONFLICT (name) DO UPDATE"
                      " SET started_at = now(), last_seen = now()",
                      {name()});
      !e.ok()) {
    return e;
  }
  return beatConn_.connect();
}

void FleetClaims::start() {
  claimConn_.reconnectFromNowOn();
  beatConn_.reconnectFromNowOn();
  heartbeat_ = std::thread([this] { beatLoop(); });
}

ClaimBroker::Claim FleetClaims::claim(const std::string& path, std::int64_t ruleKey,
                                      const std::string& hash, const FileIdentity& identity) {
  if (!up()) return unavailable(path, ruleKey);
  const auto nowSteady = SteadyClock::now().time_since_epoch().count();
  const bool takeover = nowSteady >= takeoverAfterNs_.load(std::memory_order_relaxed);
  const std::int64_t nowNs = nsFromWall(std::chrono::system_clock::now());
  std::unique_lock lock(claimMu_);
  if (std::optional<Claim> noted = claimNoted(path, ruleKey, hash, takeover)) return *noted;
  Result r;
  Error e = claimConn_.run(
      "claim", kClaimSql,
      {path, std::to_string(ruleKey), hash, name(), leaseSeconds_,
       std::to_string(static_cast<std::int64_t>(identity.ino)), std::to_string(identity.size),
       std::to_string(nowNs), takeover ? "true" : "false"},
      &r);
  const bool lost = !e.ok() && !claimConn_.ok();
  lock.unlock();
  if (!e.ok()) {
    if (lost) {
      markDown(e);
      return unavailable(path, ruleKey);
    }
    // A deadlock with another instance's write, say: this pass leaves the
    // file, the next one claims it again.
    log.warningf("ledger: claim of {} failed: {}", path, e.text());
    return Claim{Kind::kHeld, {}};
  }
  std::lock_guard l(mu_);
  if (r.integer(0, 0) > 0) {
    held_[path].insert(ruleKey);
    return Claim{};
  }
  // Refused: what this instance knows of the file is behind the database
  // (another instance delivered, holds or owes the rule). The record this
  // item stores is not kept; the next look reads the file's rows again, so
  // a claim whose holder died is seen, and taken over, within about a lease
  // and a pass.
  stale_.insert(path);
  refused_.insert(path);
  if (r.boolean(0, 2)) return Claim{Kind::kDone, {}};
  return Claim{Kind::kHeld, r.null(0, 1) ? std::string() : r.text(0, 1)};
}

ClaimBroker::Claim FleetClaims::unavailable(const std::string& path, std::int64_t ruleKey) {
  std::lock_guard lock(mu_);
  unasked_[path].insert(ruleKey);
  return Claim{Kind::kUnavailable, {}};
}

void FleetClaims::releaseClaims(const std::string& path) {
  PendingChange change;
  {
    std::lock_guard lock(mu_);
    // No record stored: the rules left unasked kept what they owed.
    unasked_.erase(path);
    refused_.erase(path);
    std::set<std::int64_t> releases;
    dropNoted(path, &releases);
    if (auto h = held_.find(path); h != held_.end()) {
      releases.merge(h->second);
      held_.erase(h);
    }
    if (auto st = stamps_.find(path); st != stamps_.end()) {
      change.claimedPart().stamps = std::move(st->second);
      stamps_.erase(st);
    }
    if (releases.empty()) return;
    change.claimedPart().releases = std::move(releases);
  }
  queue_(path, std::move(change));
}

bool FleetClaims::beforeStore(const std::string& path, LedgerRecord* record,
                              PendingChange* change) {
  PendingChange::Claimed& claimed = change->claimedPart();
  std::lock_guard lock(mu_);
  // Only the rules this instance claimed are written: the rest of the
  // record may be older than what other instances recorded since.
  if (auto h = held_.find(path); h != held_.end()) {
    for (std::int64_t k : h->second) {
      if (const RuleState* s = record->rule(k)) {
        claimed.ruleWrites.emplace(k, *s);
      } else {
        claimed.releases.insert(k);
      }
    }
    held_.erase(h);
  }
  dropNoted(path, &claimed.releases);
  if (auto st = stamps_.find(path); st != stamps_.end()) {
    for (auto& [k, hash] : st->second) {
      if (claimed.releases.contains(k)) claimed.stamps[k] = std::move(hash);
    }
    stamps_.erase(st);
  }
  // Another rule of the file may have delivered meanwhile, which makes the
  // record say handled: the rules left unasked are written down as owed,
  // as a claim that ran out, or every instance would take them for done.
  if (auto u = unasked_.find(path); u != unasked_.end()) {
    for (std::int64_t k : u->second) {
      if (record->rule(k) == nullptr && !claimed.ruleWrites.contains(k)) {
        claimed.owes.insert(k);
        record->ruleFor(k);
      }
    }
    unasked_.erase(u);
  }
  if (refused_.erase(path) > 0 || stale_.contains(path)) {
    // Another instance's delivery or claim is newer than this record:
    // read it again.
    stale_.insert(path);
    return false;
  }
  return true;
}

void FleetClaims::forget(const std::string& path) {
  std::lock_guard lock(mu_);
  held_.erase(path);
  unasked_.erase(path);
  stale_.erase(path);
  refused_.erase(path);
  stamps_.erase(path);
  noted_.erase(path);
}

bool FleetClaims::stale(const std::string& path) const {
  std::lock_guard lock(mu_);
  return stale_.contains(path);
}

void FleetClaims::fetched(const std::string& path) {
  std::lock_guard lock(mu_);
  stale_.erase(path);
}

void FleetClaims::markStale(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const std::string& p : paths) stale_.insert(p);
}

void FleetClaims::markDown(const Error& err) const {
  if (up_.exchange(false)) {
    errorf("ledger: the database is unreachable, no new claims until it is back: {}", err.text());
    wake_.notify_all();
  }
}

Error FleetClaims::beat() {
  if (Error e = beatConn_.run("INSERT INTO dravel_instances(name, started_at, last_seen)"
                              " VALUES($1, now(), now()) ON CONFLICT (name) DO UPDATE"
                              " SET last_seen = now()",
                              {name()});
      !e.ok()) {
    return e;
  }
  if (Error e = beatConn_.run("UPDATE dravel_rules SET lease_until = now() +"
                              " make_interval(secs => $2) WHERE holder = $1"
                              " AND claimed_at >= $3::timestamptz",
                              {name(), leaseSeconds_, runStart_});
      !e.ok()) {
    return e;
  }
  Result r;
  if (Error e = beatConn_.run(
          "SELECT i.name, extract(epoch FROM now() - i.last_seen)::float8,"
          " (SELECT count(*) FROM dravel_rules r WHERE r.holder = i.name"
          "   AND r.lease_until > now()),"
          " coalesce((SELECT d.delivered FROM dravel_deliveries d WHERE d.instance = i.name"
          "   AND d.day = current_date), 0)"
          " FROM dravel_instances i WHERE i.last_seen > now() - interval '1 minute'"
          " ORDER BY i.name",
          {}, &r);
      !e.ok()) {
    return e;
  }
  FleetView view;
  view.enabled = true;
  view.reachable = true;
  view.self = name();
  std::vector<std::string> live;
  for (int i = 0; i < r.rows(); ++i) {
    view.members.push_back(
        FleetMember{r.text(i, 0), r.real(i, 1), r.integer(i, 2), r.integer(i, 3)});
    if (r.real(i, 1) < static_cast<double>(options_.lease.count())) live.push_back(r.text(i, 0));
  }
  publishFleetView(std::move(view));
  setMembers(std::move(live));
  sweepAhead();
  return Error();
}

void FleetClaims::beatLoop() {
  // Renewed three times per lease, so a slow beat or two lose nothing.
  const auto interval = std::clamp<SteadyClock::duration>(
      options_.lease / 3, std::chrono::seconds(1), std::chrono::seconds(10));
  auto retry = SteadyClock::duration::zero();
  std::int64_t failures = 0;  // beats in a row
  bool first = true;
  std::unique_lock lock(mu_);
  for (;;) {
    // The first beat comes at once, so the fleet shows from the start; an
    // outage another thread noticed cuts the wait short.
    const bool waitingUp = up();
    if (!first) {
      wake_.wait_for(lock, waitingUp ? interval : retry,
                     [&] { return stop_ || (waitingUp && !up()); });
    }
    first = false;
    if (stop_) return;
    lock.unlock();
    const bool wasUp = up();
    Error err = beat();
    if (err.ok() && !wasUp) {
      // Reconnect the other connections lazily; take over nobody's claims
      // until every live holder had its chance to renew.
      takeoverAfterNs_.store(
          (SteadyClock::now() + options_.lease + kRetryMax + interval).time_since_epoch().count(),
          std::memory_order_relaxed);
      retry = SteadyClock::duration::zero();
      failures = 0;
      up_.store(true, std::memory_order_release);
      log.infoln("ledger: the database is reachable again; claims resume");
    } else if (!err.ok()) {
      if (wasUp) markDown(err);
      retry =
          doublingDelay<SteadyClock::rep, SteadyClock::period>(kRetryFirst, ++failures, kRetryMax);
      FleetView view = fleetView();
      view.enabled = true;
      view.reachable = false;
      view.self = name();
      publishFleetView(std::move(view));
      if (!wasUp) {
        errorf("ledger: the database is still unreachable: {}; next attempt in {} ms", err.text(),
               std::chrono::duration_cast<std::chrono::milliseconds>(retry).count());
      }
    }
    lock.lock();
  }
}

}  // namespace dravel::pg
