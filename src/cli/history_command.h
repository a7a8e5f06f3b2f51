// `dravel history PATH|GLOB [--since T] [--rule N] [--json]`: the recorded
// events of a file, or of every file a glob matches, oldest first, read
// beside a running service.
#pragma once

#include <string>

#include "cli/subcommands.h"
#include "ledger/history.h"

namespace dravel {

// Exit status 0 when the history could be read (even with no event), 1 on
// an error.
int runHistory(const SubcommandArgs& args);

// One event as a line of `dravel history` (without the path), escaped like
// `dravel explain`'s fields.
std::string historyEventText(const HistoryEvent& e);

}  // namespace dravel
