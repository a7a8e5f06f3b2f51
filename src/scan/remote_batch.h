// The fetches of one listing's settled remote files: claimed, downloaded
// into staging over the listing's session and more from the pool, made
// durable, recorded under their URLs and handed on, batch by batch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "ledger/claim_broker.h"
#include "ledger/ledger.h"
#include "pipeline/remote_fetch.h"
#include "sftp/session_pool.h"

namespace dravel {

// A settled file no record says was fetched.
struct RemoteCandidate {
  RemoteEntry entry;
  std::string url;         // ledger key and journal name
  std::string remotePath;  // on the server
  std::string staged;      // the staged copy's path
  bool stale = false;      // a record of older content: its staged record goes
  StagedFetch fetched{};
  bool claimed = false;
};

struct FetchBatchContext {
  Ledger* ledger = nullptr;       // null: nothing recorded
  ClaimBroker* claims = nullptr;  // null: this instance alone
  std::int32_t group = 0;         // the group's index, for the records
  std::string stagingRoot;        // synced as a whole after a batch
  std::string dirUrl;             // the remote directory, for a file that changed
  // A file fetched and recorded: to the workers.
  std::function<void(const RemoteCandidate&)> handOn;
};

// Fetches `candidates` over `session` and, while `pool` gives them, up to
// `limit` sessions in all: large files one after the other, each read over
// every session at once; the rest in batches, a file per session at a time,
// each batch made durable and handed on before the next, so the workers
// deliver one batch while the next is fetched.
void fetchSettled(const FetchBatchContext& ctx, SessionPool& pool, const SFTPupload& server,
                  int limit, SftpSession& session, std::vector<RemoteCandidate>& candidates);

}  // namespace dravel
