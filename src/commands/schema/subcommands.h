#pragma once
// The subcommands of the schema group, one file each. They take the
// arguments after their own word and write to the streams given, so that
// tests can run them in process; Run passes standard output and error.
//
// Thread rule: called on the main thread.

#include <ostream>

#include "commands/command.h"
#include "util/result.h"

namespace ostcli::commands::schema {

// `schema stats <path> [-ignore-fields a,b]`: counts a schema document's
// fields by type. Never contacts the service.
Status RunStats(const Args& args, std::ostream& out);

// `schema detect <path|url> [options]`: the statistics table goes to err,
// the detected schema document to out (or to -out).
Status RunDetect(const Args& args, std::ostream& out, std::ostream& err);

// `schema add <path> [-ignore-fields a,b]`: creates the document's fields in
// the collection, skipping existing ones.
Status RunAdd(client::Client* client, const Args& args, std::ostream& out);

// `schema get [-ignore-fields a,b] [-out path]`: writes the collection's
// fields as a schema document.
Status RunGet(client::Client* client, const Args& args, std::ostream& out);

}  // namespace ostcli::commands::schema
