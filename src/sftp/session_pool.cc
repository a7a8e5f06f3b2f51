/*
 * Lends out SFTP sessions and keeps them for reuse, with open_ counting those idle, lent out or
 * being dialled against the caller's limit. A session taken by acquire or tryAcquire must come
 * back through release, or its slot stays taken. Dialling, closing and removing leftover files
 * happen without mu_, so a slow server does not hold up other threads. SessionPools keeps one pool
 * per key and runs a thread that closes idle sessions.
 */
#include "sftp/session_pool.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include "logging/logger.h"

namespace dravel {

namespace {

constexpr std::chrono::seconds kIdleLimit{60};
constexpr std::chrono::seconds kReapEvery{5};
constexpr std::chrono::seconds kFirstRetry{2};
constexpr std::chrono::minutes kLongestRetry{5};

#ifdef DRAVEL_TEST_HOOKS
std::atomic<std::int64_t> backoffOffsetMs{0};
#endif

}  // namespace

WallTime backoffNow() {
#ifdef DRAVEL_TEST_HOOKS
  return nowMoment().wall + std::chrono::milliseconds(backoffOffsetMs.load());
#else
  return nowMoment().wall;
#endif
}

#ifdef DRAVEL_TEST_HOOKS
void setBackoffClockOffsetForTest(std::chrono::milliseconds offset) {
  backoffOffsetMs.store(offset.count());
}
#endif

Lease SessionPool::acquire(const SFTPupload& server, int limit, bool fresh) {
  Lease lease;
  std::unique_ptr<SftpSession> retired;  // closed outside the lock
  std::vector<std::string> toRemove;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // The newest session is taken from the back, so the older ones reach their idle limit and
      // are closed. An idle session is lent even while the server waits out its retry time, which
      // matters only for dialling.
      if (!fresh && !idle_.empty()) {
        lease.session = std::move(idle_.back().session);
        idle_.pop_back();
        toRemove.swap(leftBehind_);
        break;
      }
      // With limit 2, both slots open and one session idle, a fresh request replaces the idle one
      // and open_ stays 2. With none idle it has to wait.
      const bool mayOpen = open_ < limit;
      if (mayOpen || !idle_.empty()) {
        if (auto until = backoff_->blockedUntil(key_, backoffNow())) {
          lease.deferred = true;
          lease.retryAt = until;
          return lease;
        }
        if (!mayOpen) {
          // A fresh session takes the place of the oldest idle one.
          retired = std::move(idle_.front().session);
          idle_.erase(idle_.begin());
        } else {
          // Counted before dialling, which runs unlocked, so other threads cannot go past the
          // limit meanwhile.
          ++open_;
        }
        break;
      }
      // The wait lets go of mu_, and another thread may take the session first, so the loop checks
      // everything again.
      returned_.wait(lock);
    }
  }
  // Closed before the new one is dialled, so the two do not count against the server together.
  retired.reset();
  if (lease.session == nullptr) {
    Error err = SftpSession::open(server, &lease.session, &lease.failedAt);
    if (!err.ok()) {
      lease.session.reset();
      lease.error = std::move(err);
      lease.retryAt = backoff_->failed(key_, backoffNow());
      // Takes mu_ itself, so it must be called without the lock.
      giveUpSlot();
      return lease;
    }
    backoff_->succeeded(key_);
    std::lock_guard lock(mu_);
    // Taken once the session is open: a failed dial leaves the list untouched.
    toRemove.swap(leftBehind_);
  }
  removeLeftBehind(*lease.session, toRemove);
  return lease;
}

std::unique_ptr<SftpSession> SessionPool::tryAcquire(const SFTPupload& server, int limit) {
  std::unique_ptr<SftpSession> session;
  std::vector<std::string> toRemove;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      session = std::move(idle_.back().session);
      idle_.pop_back();
    } else if (open_ < limit && !backoff_->blockedUntil(key_, backoffNow())) {
      ++open_;
    } else {
      return nullptr;
    }
    // Taken before dialling here, so a failed open has to put the paths back.
    toRemove.swap(leftBehind_);
  }
  if (session == nullptr) {
    SftpSession::Stage failedAt = SftpSession::Stage::kConnect;
    if (Error err = SftpSession::open(server, &session, &failedAt); !err.ok()) {
      // The upload that asked goes on over its own session, which reached
      // the server: this is no news of the server's reachability.
      log.debugw("SFTP: вторая сессия не открылась", "error", err.text());
      giveUpSlot();
      std::lock_guard lock(mu_);
      leftBehind_.insert(leftBehind_.end(), toRemove.begin(), toRemove.end());
      return nullptr;
    }
  }
  removeLeftBehind(*session, toRemove);
  return session;
}

void SessionPool::giveUpSlot() {
  std::lock_guard lock(mu_);
  --open_;
  returned_.notify_one();
}

void SessionPool::removeLeftBehind(SftpSession& session, const std::vector<std::string>& paths) {
  // A path that fails on a working connection is dropped, so a file the server will not remove is
  // not tried for ever.
  for (const std::string& path : paths) {
    if (Error e = session.remove(path); e.ok()) {
      log.debugw("SFTP: удалён оставленный временный файл", "file", path);
    } else if (session.broken()) {
      std::lock_guard lock(mu_);
      leftBehind_.push_back(path);
    }
  }
}

void SessionPool::release(std::unique_ptr<SftpSession> session, const std::string& leftBehind) {
  std::lock_guard lock(mu_);
  if (!leftBehind.empty()) leftBehind_.push_back(leftBehind);
  // A null session also frees a slot, so pass one only for a session that was counted. A broken
  // session is destroyed with the parameter, after the lock is gone.
  if (session != nullptr && !session->broken()) {
    idle_.push_back(Idle{std::move(session), std::chrono::steady_clock::now()});
  } else {
    --open_;
  }
  returned_.notify_one();
}

void SessionPool::closeIdle(std::optional<std::chrono::steady_clock::time_point> idleSince) {
  std::vector<std::unique_ptr<SftpSession>> closing;
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (!idleSince || it->since < *idleSince) {
        closing.push_back(std::move(it->session));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    // Several slots may be free now, so more than one waiter can go on.
    if (!closing.empty()) returned_.notify_all();
  }
  // Closing says goodbye to the server: done outside the lock.
}

SessionPools& SessionPools::instance() {
  // Never destroyed: the reaper thread and uploads abandoned at exit may
  // still use it.
  static SessionPools* pools = new SessionPools();
  return *pools;
}

SessionPools::SessionPools() : backoff_(kFirstRetry, kLongestRetry) {
  std::thread([this] { reapLoop(); }).detach();
}

void SessionPools::reapLoop() {
  for (;;) {
    std::this_thread::sleep_for(kReapEvery);
    // With a sweep every 5 seconds, an unused session closes roughly 60 to 65 seconds after its
    // return.
    const auto cutoff = std::chrono::steady_clock::now() - kIdleLimit;
    std::vector<SessionPool*> pools;
    {
      std::lock_guard lock(mu_);
      // The plain pointers stay valid after unlocking because pools are not removed from the map.
      // Closing can then take its time without blocking poolFor.
      for (auto& [key, pool] : pools_) pools.push_back(pool.get());
    }
    for (SessionPool* pool : pools) pool->closeIdle(cutoff);
  }
}

std::string SessionPools::keyOf(const SFTPupload& s) {
  std::string key;
  for (const std::string* part :
       {&s.IPServer, &s.Port, &s.Login, &s.KnownHosts, &s.Password, &s.PasswordFile, &s.KeyFile,
        &s.KeyPassphrase, &s.KeyPassphraseFile}) {
    key += *part;
    // The separator keeps "ab", "c" apart from "a", "bc". The key contains the password and
    // passphrase as they are, so it must not be logged.
    key += '\0';
  }
  key += s.Agent ? '1' : '0';
  return key;
}

SessionPool& SessionPools::poolFor(const SFTPupload& server) {
  std::string key = keyOf(server);
  std::lock_guard lock(mu_);
  // The first use of a key creates a null entry, filled under the same lock, so two threads cannot
  // make two pools for it.
  auto& pool = pools_[key];
  if (pool == nullptr) pool = std::make_unique<SessionPool>(key, &backoff_);
  return *pool;
}

void SessionPools::closeAll() {
  std::vector<SessionPool*> pools;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, pool] : pools_) pools.push_back(pool.get());
  }
  // Sessions lent out at this moment stay open and return to their pool as usual.
  for (SessionPool* pool : pools) pool->closeIdle(std::nullopt);
}

}  // namespace dravel
