#pragma once
// `ostcli schema`: the schema command group. Dispatches on its first
// argument to stats, add, get, detect or generate-pipelines; only add and
// get use the client.
//
// Thread rule: called on the main thread.

#include "commands/common/command.h"
#include "util/result.h"

namespace ostcli::commands::schema {

// With no arguments the error is the usage between blank lines; with an
// unknown subcommand the usage on one line.
Status Run(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::schema
