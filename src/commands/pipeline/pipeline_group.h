#pragma once
// `ostcli pipeline`: the pipeline command group: administration, documentation, query, experiment and replace.
//
// Thread rule: called on the main thread.

#include "commands/common/command.h"
#include "util/result.h"

namespace ostcli::commands::pipeline {

Status Run(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::pipeline
