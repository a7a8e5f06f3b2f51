/*
 * Holds the fixed table that ties a subcommand's name and help texts to the function that runs it,
 * and hands it out as a read-only span.
 */
#include "cli/subcommands.h"

#include "cli/history_command.h"
#include "cli/ledger_commands.h"
#include "cli/plan_command.h"
#include "platform/cli_language.h"

namespace dravel {
namespace {

// The entries are filled by position, so the order must stay that of Subcommand's fields. An empty
// path help, as for plan, means the command takes no PATH.
constexpr Subcommand kSubcommands[] = {
    {"explain",
     cliMessage(
         "print what the delivery ledger holds for a source file and what the next pass does with "
         "it"),
     cliMessage("source file"), false, runExplain, "the delivery ledger"},
    {"redeliver",
     cliMessage("make the next pass handle a source file again (safe while the service runs)"),
     cliMessage("source file"), true, runRedeliver, "the delivery ledger"},
    {"history",
     cliMessage("print the recorded events of a source file, or of every file a glob matches"),
     cliMessage("source file, or a glob (* ? [...]; * crosses /)"), true, runHistory, "the history",
     true},
    {"plan",
     cliMessage("a dry run: for every file in the source directories now, what each rule would "
                "do (deliver, skip, wait, retry at T); touches nothing"),
     "", false, runPlan, "the delivery ledger"},
};

}  // namespace

// The span stays valid for the whole run because the table has static storage.
std::span<const Subcommand> subcommands() { return kSubcommands; }

}  // namespace dravel
