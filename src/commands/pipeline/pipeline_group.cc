#include "commands/pipeline/pipeline_group.h"

namespace ostcli::commands::pipeline {

Status Run(CommandEnv&, const Args&) { return Error::New("not implemented yet"); }

}  // namespace ostcli::commands::pipeline
