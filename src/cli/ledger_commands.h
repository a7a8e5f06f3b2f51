// `dravel explain PATH` and `dravel redeliver PATH [--rule N]`: the delivery
// ledger seen and steered from the command line, beside a running service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/subcommands.h"
#include "config/config.h"
#include "ledger/ledger.h"

namespace dravel {

// Prints what the ledger holds for the source file and what the next pass
// would do with it. Reads the ledger file only (never writes it); exit
// status 0 when something was printed, 1 on an error.
int runExplain(const SubcommandArgs& args);

// Leaves a redelivery request in the ledger file, which the service applies
// before its next pass (or its first, after a start). Exit status 0 when it
// was left, 1 on an error (no record for the file, an unknown rule).
int runRedeliver(const SubcommandArgs& args);

// Local time, ISO 8601 with the zone's offset: 2024-05-01T12:00:00+02:00.
std::string isoTime(WallTime t);

// The record as the next pass finds it: after the redelivery requests still
// waiting (a whole-file request clears it, a rule's request that rule).
std::optional<LedgerRecord> afterRequests(std::optional<LedgerRecord> rec,
                                          const std::vector<Redelivery>& waiting);

// The absolute path `abs` as the service keys it: by the source directory
// as configured when a group's src_dirs holds it, whatever links led there.
// `groups`, when given, gets those groups.
std::string keyedSourcePath(const Config& cfg, const std::string& abs,
                            std::vector<const ScanGroup*>* groups = nullptr);

}  // namespace dravel
