// `dravel plan`: a dry run. For every file the enabled groups' source
// directories hold now, what each rule of its group would do in the next
// pass (deliver, skip as done, wait, retry at T), from the configuration and
// the delivery ledger alone. Lists the directories and reads the ledger;
// touches nothing.
#pragma once

#include "cli/subcommands.h"

namespace dravel {

int runPlan(const SubcommandArgs& args);

}  // namespace dravel
