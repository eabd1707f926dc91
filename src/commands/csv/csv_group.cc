#include "commands/csv/csv_group.h"

namespace ostcli::commands::csv {

Status Run(CommandEnv&, const Args&) { return Error::New("not implemented yet"); }

}  // namespace ostcli::commands::csv
