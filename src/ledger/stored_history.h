// The history of a persistent ledger: events go to the ledger's writer,
// which appends them with its next batch (no commit of their own); queries
// go to the store through a reading connection of their own.
#pragma once

#include <memory>
#include <string>

#include "ledger/history.h"
#include "ledger/ledger_store.h"
#include "ledger/write_behind.h"

namespace dravel {

// `writer` and `store` outlive the history. `instance` is stamped on every
// event recorded without one.
std::unique_ptr<History> newStoredHistory(WriteBehind* writer, LedgerStore* store,
                                          std::string instance);

}  // namespace dravel
