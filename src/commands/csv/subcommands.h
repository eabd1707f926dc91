#pragma once
// The one subcommand of the csv group.
//
// Thread rule: called on the main thread; starts its workers and writer and
// joins them before it returns.

#include "commands/common/command.h"
#include "util/result.h"

namespace ostcli::commands::csv {

// `csv export -field f -path out.csv [options]`: selected fields of records,
// by keys from the key listing or from a CSV key file, as CSV.
Status RunExport(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::csv
