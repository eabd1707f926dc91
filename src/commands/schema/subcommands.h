#pragma once
// The subcommands of the schema group, one file each, in the one command
// shape (commands/common/command.h): results on env.out, the detection
// table on env.err.
//
// Thread rule: called on the main thread.

#include "commands/common/command.h"
#include "util/result.h"

namespace ostcli::commands::schema {

// `schema stats <path> [-ignore-fields a,b]`: counts a schema document's
// fields by type. Never contacts the service.
Status RunStats(CommandEnv& env, const Args& args);

// `schema detect <path|url> [options]`: the statistics table goes to
// env.err, the detected schema document to env.out (or to -out).
Status RunDetect(CommandEnv& env, const Args& args);

// `schema add <path> [-ignore-fields a,b]`: creates the document's fields in
// the collection, skipping existing ones.
Status RunAdd(CommandEnv& env, const Args& args);

// `schema get [-ignore-fields a,b] [-out path]`: writes the collection's
// fields as a schema document.
Status RunGet(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::schema
