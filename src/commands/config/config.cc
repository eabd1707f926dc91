/*
 * Runs the config command by comparing the first argument with list, get, set and delete in turn,
 * acting on the profile store and printing to the console's output; anything else, including no
 * argument, ends in a usage error.
 */
#include <ostream>
#include <string>

#include <absl/strings/str_join.h>

#include "commands/config/config_commands.h"
#include "profile/console.h"
#include "profile/profile_store.h"

namespace ostcli::commands::config {
namespace {

// Feeds only the usage line; a new subcommand also needs its own branch in RunConfig.
const std::vector<std::string> kSubcommandWords = {"list", "get", "set", "delete"};

void printProfile(std::ostream& out, const std::string& name, const profile::Profile& p) {
  out << '[' << name << "]\n" << p.String() << '\n';
}

}  // namespace

Status RunConfig(CommandEnv& env, const Args& args) {
  profile::Store* store = env.store;
  profile::Console console = env.Console();
  std::ostream& out = *console.out;
  const std::string cmd = args.empty() ? "" : args[0];
  // A name counts only as the one argument after the subcommand.
  const std::string name = args.size() == 2 ? args[1] : "";

  if (cmd == "list") {
    for (const auto& [n, p] : store->profiles) printProfile(out, n, p);
    return Ok();
  }
  if (cmd == "get") {
    // When the store has no profile under the active name, nothing is printed and the command
    // still succeeds.
    if (const profile::Profile* p = store->Get(store->active)) printProfile(out, store->active, *p);
    return Ok();
  }
  if (cmd == "set") {
    OSTCLI_RETURN_IF_ERROR(store->SetDefault(name));
    out << "default profile now [" << name << "]\n";
    return Ok();
  }
  if (cmd == "delete") {
    OSTCLI_TRY(bool deleted, store->Delete(name, console));
    // A false result is not an error: the command returns Ok without the message.
    if (deleted) out << "profile [" << name << "] successfully deleted\n";
    return Ok();
  }
  return Error::New("usage: ostcli config <" + absl::StrJoin(kSubcommandWords, "|") + "> [options...]\n");
}

}  // namespace ostcli::commands::config
