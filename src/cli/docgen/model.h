#pragma once
// What the completion files and manual pages say about the commands,
// learnt from the commands themselves: the front end's word table, each
// group's usage error (its subcommand words) and each command's flag set,
// seen through the option parser's describe hook. Nothing here is written
// by hand, so a new word or option shows up at the next build.
//
// Thread rule: main thread; probing forks one child process per command.

#include <string>
#include <vector>

#include "cli/app.h"
#include "util/flag_set.h"
#include "util/result.h"

namespace ostcli::cli::docgen {

using Option = util::FlagSet::Option;

// One command line that runs something: `ostcli init`, `ostcli schema
// detect`, `ostrel-local`.
struct Command {
  std::vector<std::string> words;  // after the program name: {"schema", "detect"}
  // What the command prints before its option list on -h ("usage: ..."
  // and the lines after it), without the "usage: " and the final line end;
  // empty when it prints nothing of its own.
  std::string usage;
  std::vector<Option> options;  // in the option list's order
};

// A word of the front end's table.
struct Word {
  std::string word;
  bool in_usage = true;               // listed in the front end's usage line
  std::vector<std::string> subwords;  // the group's words in its table's order; empty for a plain command
  std::vector<Command> commands;      // the word itself, or one per subword
};

struct Program {
  std::string name;
  std::vector<Word> words;  // empty for a program without command words (ostrel-local)
  Command command;          // the program's own options when it has no words
};

// Runs every command word of the table, and every subcommand of a group,
// in a child process under the describe hook, with empty input, no client
// and a store of no profiles. A word is a group when, run without
// arguments, it returns "usage: ostcli WORD <w1|w2|...> [options...]".
// REQUIRES: HOME and the working directory are a scratch folder (a command
// that ignores the parser's error goes on with empty answers).
Result<Program> ProbeCommands(const std::string& name, const std::vector<CommandWord>& table);

// ProbeCommands over the front end's own table.
Result<Program> ProbeOstcli();

// The options of a program whose flag set is out of reach: runs `path -h`
// and reads the option list it prints (Go's flag package format).
Result<Program> ProbeOptionList(const std::string& name, const std::string& path);

// Reads an option list as printed by util::FlagSet::PrintDefaults.
std::vector<Option> ParseOptionList(const std::string& text);

}  // namespace ostcli::cli::docgen
