#include "commands/record/record_group.h"

#include "commands/record/subcommands.h"

namespace ostcli::commands::record {
namespace {

// The dispatch and, in this order, the usage line.
constexpr Subcommand kSubcommands[] = {
    {"get", RunGet},     {"mutate", RunMutate}, {"delete", RunDelete},
    {"count", RunCount}, {"import", RunImport}, {"export", RunExport},
};

}  // namespace

Status Run(CommandEnv& env, const Args& args) { return RunGroup("record", kSubcommands, env, args); }

}  // namespace ostcli::commands::record
