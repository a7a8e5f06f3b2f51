/*
 * Candidates are claimed and fetched into staging, then made durable, recorded and handed on, in
 * that order. Large files go one at a time with the other sessions as partners; the rest go in
 * batches of up to 512, with one thread per session. Each candidate is fetched by one thread, and
 * the threads are joined before finishFetches reads the results. A fetch that fails gets no
 * record, so a later listing can take it up again.
 */
#include "scan/remote_batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "logging/logger.h"
#include "metrics/remote_metrics.h"
#include "platform/file_sync.h"
#include "scan/remote_settle.h"

namespace dravel {
namespace {

// Files fetched before they are made durable together and handed on.
constexpr std::size_t kFetchBatch = 512;

FileIdentity identityOf(const RemoteEntry& e) {
  return FileIdentity{0, 0, e.size, e.mtime * 1000000000, 0};
}

void fetchOne(const FetchBatchContext& ctx, SftpSession& session, RemoteCandidate& c, bool syncEach,
              std::span<SftpSession* const> partners = {}) {
  if (ctx.claims != nullptr) {
    const ClaimBroker::Claim claim =
        ctx.claims->claim(c.url, kRemoteFetchRule, remoteContentToken(c.entry.size, c.entry.mtime),
                          identityOf(c.entry));
    // A refused claim leaves `claimed` false, so finishFetches neither records the file nor
    // releases a claim it was not given.
    if (claim.kind != ClaimBroker::Kind::kGranted) return;
  }
  c.claimed = true;
  // The staged path's record describes the older content; left in place, its deliveries could be
  // taken for those of the new copy.
  if (c.stale && ctx.ledger != nullptr) ctx.ledger->erase(c.staged);
  log.debugw("Получаем файл", "dst", c.staged, "src", c.url);
  const auto start = std::chrono::steady_clock::now();
  c.fetched = fetchIntoStaging(session, c.remotePath, c.entry, c.staged, syncEach, partners);
  if (c.fetched.result == StagedFetch::Result::kFetched) {
    noteRemoteFetch(
        static_cast<std::uint64_t>(c.fetched.bytes),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void record(const FetchBatchContext& ctx, const RemoteCandidate& c, WallTime now) {
  if (ctx.ledger == nullptr) return;
  LedgerRecord rec;
  rec.hash = remoteContentToken(c.entry.size, c.entry.mtime);
  rec.handled = true;
  rec.identity = identityOf(c.entry);
  rec.takenAt = now;
  rec.group = ctx.group;
  // RemoteDirScan::look takes a file as fetched only if the hash matches and deliveredAt is set;
  // target tells it whether the staged copy is its own.
  RuleState& fetch = rec.ruleFor(kRemoteFetchRule);
  fetch.deliveredAt = now;
  fetch.target = c.staged;
  ctx.ledger->store(c.url, std::move(rec));
}

// The fetched copies are made durable, then recorded, then handed on.
// `synced`: each file was made durable as it was fetched.
void finishFetches(const FetchBatchContext& ctx, std::span<RemoteCandidate> candidates,
                   bool synced) {
  bool durable = true;
  if (!synced) {
    // One sync for the whole batch, content and names.
    const bool any = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) {
      return c.fetched.result == StagedFetch::Result::kFetched;
    });
    bool done = false;
    if (any) {
      if (Error e = syncFileSystemOf(ctx.stagingRoot, &done); !e.ok()) {
        errorln("Ошибка получения файла", ctx.stagingRoot, e);
        // After a failed sync nothing in the batch is recorded or handed on, since a crash could
        // still lose the copies.
        durable = false;
      }
    }
  }
  const WallTime now = std::chrono::system_clock::now();
  for (RemoteCandidate& c : candidates) {
    // Unclaimed means refused by the broker, or not reached because a session broke.
    if (!c.claimed) continue;
    switch (c.fetched.result) {
      case StagedFetch::Result::kFetched:
        if (durable) {
          record(ctx, c, now);
          log.infow("Файл получен", "dst", c.staged, "src", c.url, "bytes", c.fetched.bytes,
                    "digest", c.fetched.digestChecked ? "checked" : "size only");
          fileLog.infow("Файл получен", "dst", c.staged, "src", c.url);
          ctx.handOn(c);
        }
        break;
      case StagedFetch::Result::kChanged:
        log.debugw("Файл изменился во время получения", "src", c.url);
        RemoteSettle::instance().restart(ctx.dirUrl, c.entry.name);
        break;
      case StagedFetch::Result::kFailed:
        errorln("Ошибка получения файла", c.url, c.fetched.error);
        break;
    }
    // Released whatever the outcome, but after record(), so the claim holds until the fetch is on
    // record.
    if (ctx.claims != nullptr) ctx.claims->releaseClaims(c.url);
  }
}

}  // namespace

void fetchSettled(const FetchBatchContext& ctx, SessionPool& pool, const SFTPupload& server,
                  int limit, SftpSession& session, std::vector<RemoteCandidate>& candidates) {
  // A large file is read in parts over every session, so even one of them
  // asks for as many sessions as the limit allows.
  const bool anyLarge = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) {
    return c.entry.size >= kSharedFetchBytes;
  });
  // With a limit of 4, two small files use 2 sessions and one large file uses 4. A limit of 0 or
  // less counts as 1, which also keeps clamp's bounds in order.
  const std::size_t wanted = anyLarge ? static_cast<std::size_t>(limit) : candidates.size();
  // Opened side by side: each is a handshake and a login of its own.
  const std::size_t sessions =
      std::clamp<std::size_t>(wanted, 1, static_cast<std::size_t>(std::max(limit, 1)));
  std::vector<std::unique_ptr<SftpSession>> opened(sessions - 1);
  {
    std::vector<std::thread> openers;
    for (auto& s : opened) {
      // Each thread fills its own slot of a vector that is not resized, so no lock is needed; a
      // slot left null is dropped after the join.
      openers.emplace_back([&pool, &server, limit, &s] { s = pool.tryAcquire(server, limit); });
    }
    for (std::thread& t : openers) t.join();
  }
  std::vector<std::unique_ptr<SftpSession>> extra;
  for (auto& s : opened) {
    if (s != nullptr) extra.push_back(std::move(s));
  }
  std::vector<SftpSession*> partners;
  for (auto& s : extra) partners.push_back(s.get());
  // Large files move to the front, which lets both loops below share `from`; the order within each
  // part is kept.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const RemoteCandidate& c) { return c.entry.size >= kSharedFetchBytes; });
  std::size_t from = 0;
  for (; from < candidates.size() && candidates[from].entry.size >= kSharedFetchBytes &&
         !session.broken();
       ++from) {
    std::erase_if(partners, [](SftpSession* s) { return s->broken(); });
    // A large file is synced alone: the file system's other writes need not wait.
    fetchOne(ctx, session, candidates[from], /*syncEach=*/true, partners);
    finishFetches(ctx, {candidates.data() + from, 1}, /*synced=*/true);
  }
  const bool syncEach = !fileSystemSyncAvailable();
  for (; from < candidates.size() && !session.broken(); from += kFetchBatch) {
    // 1200 small files give batches of 512, 512 and 176.
    const std::span<RemoteCandidate> batch(candidates.data() + from,
                                           std::min(kFetchBatch, candidates.size() - from));
    std::atomic<std::size_t> next{0};
    const auto work = [&](SftpSession& s) {
      // Sessions draw the next index as they come free, so a slow file holds up only its own
      // session.
      for (std::size_t i = next++; i < batch.size() && !s.broken(); i = next++) {
        fetchOne(ctx, s, batch[i], syncEach);
      }
    };
    std::vector<std::thread> threads;
    for (auto& s : extra) {
      if (!s->broken()) threads.emplace_back([&work, &s] { work(*s); });
    }
    // The calling thread works too, so a batch proceeds even without extra sessions.
    work(session);
    for (std::thread& t : threads) t.join();
    finishFetches(ctx, batch, /*synced=*/syncEach);
  }
  // Only the extra sessions go back here; the caller still owns `session`.
  for (auto& s : extra) pool.release(std::move(s), "");
}

}  // namespace dravel
