#include "commands/record/record_group.h"

namespace ostcli::commands::record {

Status Run(CommandEnv&, const Args&) { return Error::New("not implemented yet"); }

}  // namespace ostcli::commands::record
