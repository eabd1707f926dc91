#pragma once
// The subcommands of the record group, one file each, in the one command
// shape (commands/common/command.h): results and failed records on env.out,
// progress and totals of import through the standard log.
//
// Thread rule: called on the main thread; import and export start workers of
// their own and join them before they return.

#include "commands/common/command.h"
#include "util/result.h"

namespace ostcli::commands::record {

// `record get -field f -value v`: prints the record as indented JSON.
Status RunGet(CommandEnv& env, const Args& args);

// `record mutate -field f -value v -data '{...}'`: sets the fields of data.
Status RunMutate(CommandEnv& env, const Args& args);

// `record delete -field f -value v`.
Status RunDelete(CommandEnv& env, const Args& args);

// `record count`: "Total: N" over the keys of _id; arguments are ignored.
Status RunCount(CommandEnv& env, const Args& args);

// `record import -name p -file path [options]`: stores every row of a data
// file through a record pipeline with -workers concurrent calls.
Status RunImport(CommandEnv& env, const Args& args);

// `record export -file path [options]`: every record, as JSON Lines, in the
// order of the key listing.
Status RunExport(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::record
