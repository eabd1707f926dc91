#pragma once
// `ostcli interaction`: sends an interaction token back to the service.
//
// Thread rule: called on the main thread.

#include "commands/common/command.h"
#include "util/result.h"

namespace ostcli::commands::interaction {

Status Run(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::interaction
