#pragma once
// The one shape every command has. The front end builds a CommandEnv (the
// standard streams, the loaded profile store and, for the words that call
// the service, the client of the active profile) and calls the command's
// Run with the arguments after its word. A command group is a table of
// Subcommand rows run by RunGroup, which dispatches on the first argument
// and builds the group's usage line from the same table.
//
// Adding a subcommand is one row in its group's table and one file:
//
//   // src/commands/record/count.cc
//   Status RunCount(CommandEnv& env, const Args& args) {
//     util::FlagSet fs("count");
//     OSTCLI_RETURN_IF_ERROR(fs.Parse(args));
//     OSTCLI_TRY(client::Client * c, env.NeedClient());
//     ...
//     return WriteAll(*env.out, text, "/dev/stdout");
//   }
//   // src/commands/record/record_group.cc
//   const Subcommand kSubcommands[] = {..., {"count", RunCount}};
//
// Results, questions and errors go to env.out; progress and the standard
// log go to env.err. The front end prints the returned error.
//
// Thread rule: called on the main thread; a command may start workers of
// its own and must join them before it returns.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ostcli::client {
class Client;
}  // namespace ostcli::client

namespace ostcli::util {
class FlagSet;
}  // namespace ostcli::util

namespace ostcli::profile {
struct Console;
class Store;
}  // namespace ostcli::profile

namespace ostcli::commands {

using Args = std::vector<std::string>;

struct CommandEnv {
  // Standard input, output and error (tests hand in string streams).
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The file descriptor behind in, when it may be a terminal; -1 for none.
  int in_fd = -1;
  // The loaded profile store; never null.
  profile::Store* store = nullptr;
  // The client of the active profile. Null for words that never call the
  // service, and when the profile could not yield one (the front end has
  // printed why).
  client::Client* client = nullptr;

  // The client, or the error a command returns when it has none; a command
  // that needs the service calls this before its first call.
  Result<client::Client*> NeedClient() const;
  // The console of the profile questions, over in/out.
  profile::Console Console() const;
};

using CommandRun = Status (*)(CommandEnv& env, const Args& args);

// A row of a group's table: the word and the command it runs. The table's
// order is the order of the group's usage line.
struct Subcommand {
  std::string_view word;
  CommandRun run;
};

// "usage: ostcli <group> <w1|w2|...> [options...]\n" from the table.
std::string GroupUsage(std::string_view group, std::span<const Subcommand> table);

// Dispatches args[0] to its row with the remaining arguments. With no
// arguments the error is the usage between blank lines; with an unknown
// word the usage on one line.
Status RunGroup(std::string_view group, std::span<const Subcommand> table, CommandEnv& env, const Args& args);

// What a command returns when it needs the service and has no client.
Error NoClientError();

// For the commands whose first argument is a path: when that argument is
// -h, -help or --help, writes usage on its own line(s), then the option list, to
// the flag set's output and ends the process with status 0, as the option
// parser does for help after the path.
void ExitWithHelpIfAsked(const Args& args, util::FlagSet& fs, std::string_view usage);

}  // namespace ostcli::commands
