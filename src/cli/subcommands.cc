#include "cli/subcommands.h"

#include "cli/history_command.h"
#include "cli/ledger_commands.h"
#include "cli/plan_command.h"

namespace dravel {
namespace {

constexpr Subcommand kSubcommands[] = {
    {"explain",
     "print what the delivery ledger holds for a source file and what the next pass does with it",
     "source file", false, runExplain, "the delivery ledger"},
    {"redeliver", "make the next pass handle a source file again (safe while the service runs)",
     "source file", true, runRedeliver, "the delivery ledger"},
    {"history", "print the recorded events of a source file, or of every file a glob matches",
     "source file, or a glob (* ? [...]; * crosses /)", true, runHistory, "the history", true},
    {"plan",
     "a dry run: for every file in the source directories now, what each rule would do "
     "(deliver, skip, wait, retry at T); touches nothing",
     "", false, runPlan, "the delivery ledger"},
};

}  // namespace

std::span<const Subcommand> subcommands() { return kSubcommands; }

}  // namespace dravel
