#pragma once
// The shape every command group shares. The front end calls a group's Run
// with the client of the active profile and the arguments after the command
// word; the group dispatches on its first argument to a subcommand, which
// parses its own options. Results, questions and errors go to standard
// output; the front end prints the returned error.
//
// Thread rule: called on the main thread; a group may start workers of its
// own and must join them before it returns.

#include <string>
#include <vector>

#include "util/result.h"

namespace ostcli::client {
class Client;
}  // namespace ostcli::client

namespace ostcli::commands {

using Args = std::vector<std::string>;

// client is null when the active profile's client could not be built (the
// front end has printed why); a subcommand that needs the service then
// returns NoClientError() without touching it.
using GroupRun = Status (*)(client::Client* client, const Args& args);

inline Error NoClientError() { return Error::New("no service client: see the error above"); }

}  // namespace ostcli::commands
