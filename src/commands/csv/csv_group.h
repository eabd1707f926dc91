#pragma once
// `ostcli csv`: export of records to CSV by their keys.
//
// Thread rule: called on the main thread.

#include "commands/common/command.h"
#include "util/result.h"

namespace ostcli::commands::csv {

Status Run(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::csv
