#pragma once
// The profile commands: `init` creates or replaces a profile and makes it
// active; `config` lists, shows, switches and deletes profiles. Both work
// on the loaded store alone (env.store; no service client) and print to the
// console over env.in/env.out;
// their errors are returned for the front end to print.
//
// Thread rule: main thread only.

#include "commands/common/command.h"

namespace ostcli::commands::config {

// ostcli init [-project id] [-collection name] [-endpoint address]
//             [-creds key-id,key-secret] [-profile name] [-force] [name]
// Asks for every value not given; the secret without echo on a terminal.
Status RunInit(CommandEnv& env, const Args& args);

// ostcli config <list|get|set|delete> [name]
Status RunConfig(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::config
