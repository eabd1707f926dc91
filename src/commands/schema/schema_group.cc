#include "commands/schema/schema_group.h"

#include "commands/schema/generate_pipelines.h"
#include "commands/schema/subcommands.h"

namespace ostcli::commands::schema {
namespace {

// The dispatch and, in this order, the usage line.
constexpr Subcommand kSubcommands[] = {
    {"stats", RunStats},
    {"add", RunAdd},
    {"get", RunGet},
    {"detect", RunDetect},
    {"generate-pipelines", RunGeneratePipelines},
};

}  // namespace

Status Run(CommandEnv& env, const Args& args) { return RunGroup("schema", kSubcommands, env, args); }

}  // namespace ostcli::commands::schema
