/*
 * Routes a command group's first argument to the matching handler in its table, and supplies the
 * usage text, missing-client error and help exit that commands share.
 */
#include "commands/common/command.h"

#include <ostream>

#include "profile/console.h"
#include "util/flag_set.h"

namespace ostcli::commands {

Result<client::Client*> CommandEnv::NeedClient() const {
  if (client == nullptr) return NoClientError();
  return client;
}

profile::Console CommandEnv::Console() const { return profile::Console{in, out, in_fd}; }

std::string GroupUsage(std::string_view group, std::span<const Subcommand> table) {
  std::string text = "usage: ostcli ";
  text += group;
  text += " <";
  for (size_t i = 0; i < table.size(); ++i) {
    if (i > 0) text += '|';
    text += table[i].word;
  }
  text += "> [options...]\n";
  return text;
}

Status RunGroup(std::string_view group, std::span<const Subcommand> table, CommandEnv& env, const Args& args) {
  if (args.empty()) return Error::New("\n" + GroupUsage(group, table) + "\n");
  for (const Subcommand& s : table) {
    // The handler gets a copy of the arguments without the matched word: {"count", "-n"} reaches
    // it as {"-n"}. If a word is listed twice, the earlier row wins.
    if (s.word == args[0]) return s.run(env, Args(args.begin() + 1, args.end()));
  }
  return Error::New(GroupUsage(group, table));
}

void ExitWithHelpIfAsked(const Args& args, util::FlagSet& fs, std::string_view usage) {
  if (args.empty() || (args[0] != "-h" && args[0] != "-help" && args[0] != "--help")) return;
  // Drops one trailing newline because the next statement adds its own; without this, a usage text
  // ending in a newline would be followed by a blank line.
  if (!usage.empty() && usage.back() == '\n') usage.remove_suffix(1);
  fs.Output() << usage << "\n";
  (void)fs.Parse({"-help"});  // prints the option list and exits 0
}

Error NoClientError() { return Error::New("no service client: see the error above"); }

}  // namespace ostcli::commands
