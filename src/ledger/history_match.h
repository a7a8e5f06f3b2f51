// What the history stores share: which events a query selects, and what an
// event costs against the size limit.
#pragma once

#include <cstdint>
#include <string_view>

#include "ledger/history.h"

namespace dravel {

// SQLite's GLOB, so a store that filters in SQL and one that filters here
// agree: `*` any run (across `/` too), `?` one character, `[...]` one of a
// set with ranges, `[^...]` one not in it; case-sensitive, byte by byte.
bool historyGlobMatch(std::string_view pattern, std::string_view text);

// True when `event` is one `query` asks for (its path, file, time range,
// group and rule; not its continuation or limit).
bool historyMatches(const HistoryQuery& query, const HistoryEvent& event);

// The space an event takes in a store, as retention counts it: its texts
// plus a fixed share for the numbers, the row's framing and its index entry.
std::uint64_t historyEventBytes(const HistoryEvent& event);

// An unsigned id as the signed 64-bit integer with the same bits (SQL
// integers are signed), and back.
inline std::int64_t historyIdToSql(std::uint64_t id) { return static_cast<std::int64_t>(id); }
inline std::uint64_t historyIdFromSql(std::int64_t id) { return static_cast<std::uint64_t>(id); }

}  // namespace dravel
