// The subcommands (`dravel explain PATH`, `dravel redeliver PATH --rule N`):
// one table the command-line parser builds them from, so wiring one in is a
// function and a table entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dravel {

// What a subcommand gets from the command line.
struct SubcommandArgs {
  std::string path;                  // PATH: the source file concerned
  std::optional<std::int64_t> rule;  // --rule N, for subcommands that take it
  std::string configFile;            // --config (default fm.yaml)
  std::string since;                 // --since T, for subcommands that take it
  bool json = false;                 // --json, likewise
};

// Runs in the working directory (--workdir already entered). Writes its
// report to standard output and its problems to standard error; returns the
// exit status.
using SubcommandRun = int (*)(const SubcommandArgs& args);

struct Subcommand {
  std::string_view name;
  // Literals of the dravel-cli catalog (NUL-terminated), translated where
  // they are shown.
  std::string_view summary;   // one line for --help
  std::string_view pathHelp;  // what PATH names; empty: the command takes no PATH
  bool takesRule = false;     // accepts --rule N
  // Null while what it needs is not built: then it is left out of --help and
  // refused with "not available yet: needs <needs>", exit status 1.
  SubcommandRun run = nullptr;
  std::string_view needs;
  bool takesSinceAndJson = false;  // accepts --since T and --json
};

std::span<const Subcommand> subcommands();

}  // namespace dravel
