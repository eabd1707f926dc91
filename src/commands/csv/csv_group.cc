/*
 * Hands the csv command to RunGroup with a table whose single entry maps export to RunExport.
 */
#include "commands/csv/csv_group.h"

#include "commands/csv/subcommands.h"

namespace ostcli::commands::csv {
namespace {

constexpr Subcommand kSubcommands[] = {{"export", RunExport}};

}  // namespace

Status Run(CommandEnv& env, const Args& args) { return RunGroup("csv", kSubcommands, env, args); }

}  // namespace ostcli::commands::csv
