// Builds without the client library have no service: add and get say so.
#include "commands/schema/subcommands.h"

namespace ostcli::commands::schema {

Status RunAdd(client::Client*, const Args&, std::ostream&) { return NoClientError(); }
Status RunGet(client::Client*, const Args&, std::ostream&) { return NoClientError(); }

}  // namespace ostcli::commands::schema
