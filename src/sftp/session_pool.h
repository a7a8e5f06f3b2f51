// Open SFTP sessions kept for reuse, one pool per server, login and
// authentication, and the retry times of servers that could not be reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "sftp/backoff.h"
#include "sftp/session.h"

namespace dravel {

// What acquiring a session gave.
struct Lease {
  std::unique_ptr<SftpSession> session;  // set when one could be had
  Error error;                           // a new session could not be opened
  SftpSession::Stage failedAt = SftpSession::Stage::kConnect;
  std::optional<WallTime> retryAt;  // when the server will be dialled again
  bool deferred = false;            // not dialled: the server is waiting out its retry time
};

// The sessions of one (server, port, login, authentication). Thread-safe.
class SessionPool {
 public:
  SessionPool(std::string key, ServerBackoff* backoff) : key_(std::move(key)), backoff_(backoff) {}

  // An idle session, or a new one while fewer than `limit` are open; waits
  // for one to come back otherwise. `fresh` skips idle sessions (they may
  // have died with the one that just failed). Temporary files earlier
  // sessions left behind are removed over the session handed out.
  Lease acquire(const SFTPupload& server, int limit, bool fresh);

  // An idle session, or a new one while fewer than `limit` are open and the
  // server is not waiting out a retry time; none otherwise, and none when it
  // cannot be opened (no report, no backoff: the caller holds a session to
  // the server already). Never waits for a session to come back.
  std::unique_ptr<SftpSession> tryAcquire(const SFTPupload& server, int limit);

  // Takes a session back: kept for reuse unless it is broken.
  // `leftBehind`: a temporary file to remove over a later session.
  void release(std::unique_ptr<SftpSession> session, const std::string& leftBehind);

  // Closes the idle sessions unused since before `idleSince` (all of them
  // when empty).
  void closeIdle(std::optional<std::chrono::steady_clock::time_point> idleSince);

 private:
  void giveUpSlot();  // a session counted in open_ could not be opened
  // Removes temporary files earlier sessions left behind; those that could
  // not be removed because `session` broke wait for the next one.
  void removeLeftBehind(SftpSession& session, const std::vector<std::string>& paths);

  struct Idle {
    std::unique_ptr<SftpSession> session;
    std::chrono::steady_clock::time_point since;
  };

  const std::string key_;
  ServerBackoff* const backoff_;
  std::mutex mu_;
  std::condition_variable returned_;     // signalled when a session comes back or closes
  std::vector<Idle> idle_;               // guarded by mu_; the newest last
  int open_ = 0;                         // guarded by mu_: idle and lent out
  std::vector<std::string> leftBehind_;  // guarded by mu_: temporary files to remove
};

// The moment per-server retry times are measured against.
WallTime backoffNow();
#ifdef DRAVEL_TEST_HOOKS
// Moves backoffNow() by `offset` from the wall clock, so a test passes a
// server's retry time without waiting for it.
void setBackoffClockOffsetForTest(std::chrono::milliseconds offset);
#endif

// All pools of the process, and the thread that closes idle sessions.
class SessionPools {
 public:
  static SessionPools& instance();

  SessionPool& poolFor(const SFTPupload& server);
  ServerBackoff& backoff() { return backoff_; }
  void closeAll();

  // The pool key: everything that decides where and as whom a session logs in.
  static std::string keyOf(const SFTPupload& server);

 private:
  SessionPools();
  void reapLoop();

  ServerBackoff backoff_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<SessionPool>> pools_;  // guarded by mu_; never shrinks
};

}  // namespace dravel
