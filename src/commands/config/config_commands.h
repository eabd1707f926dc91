#pragma once
// The profile commands: `init` creates or replaces a profile and makes it
// active; `config` lists, shows, switches and deletes profiles. Both work
// on the loaded store alone (no service client) and print to the console;
// their errors are returned for the front end to print.
//
// Thread rule: main thread only.

#include "commands/command.h"
#include "profile/console.h"
#include "profile/profile_store.h"

namespace ostcli::commands::config {

// ostcli init [-project id] [-collection name] [-endpoint address]
//             [-creds key-id,key-secret] [-profile name] [-force] [name]
// Asks for every value not given; the secret without echo on a terminal.
Status Init(profile::Store* store, const Args& args, profile::Console& console);

// ostcli config <list|get|set|delete> [name]
Status Settings(profile::Store* store, const Args& args, profile::Console& console);

}  // namespace ostcli::commands::config
