#pragma once
// `ostcli record`: the record command group: get, mutate, delete, count, import and export of the records of the active
// profile's collection.
//
// Thread rule: called on the main thread.

#include "commands/common/command.h"
#include "util/result.h"

namespace ostcli::commands::record {

Status Run(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::record
