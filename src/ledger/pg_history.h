// The fleet's history in the shared PostgreSQL database: the rows the
// ledger's write statement appends with each batch, the retention cut, and
// a reader for the command line and the console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "ledger/history.h"
#include "ledger/pg_connection.h"

namespace dravel::pg {

// The write statement's history part: a CTE appending the rows of the
// JSON array `param` (a parameter number, "$3") gives.
std::string historyInsertCte(const char* param);
// `events` as that JSON array's text.
std::string historyRows(const std::vector<HistoryEvent>& events);

// Cuts the oldest events while the table is over `limits`; *pruned gets
// how many went, *bytes what the kept ones cost.
Error cutHistory(Connection& c, const HistoryLimits& limits, std::uint64_t* pruned,
                 std::uint64_t* bytes);

// `glob` (SQLite's GLOB, see historyGlobMatch) as an anchored POSIX regular
// expression for PostgreSQL's `~`.
std::string globToRegex(const std::string& glob);

}  // namespace dravel::pg
