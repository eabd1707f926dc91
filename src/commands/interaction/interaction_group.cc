#include "commands/interaction/interaction_group.h"

namespace ostcli::commands::interaction {

Status Run(CommandEnv&, const Args&) { return Error::New("not implemented yet"); }

}  // namespace ostcli::commands::interaction
