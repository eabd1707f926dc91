#pragma once
// The front end of ostcli: reads the command word, loads the profile store,
// builds the client of the active profile and runs the command, then prints
// the command's error. Returns the process exit status: 0, or 1 after a
// printed error (option errors end the process earlier with 2, help with 0).
//
// Thread rule: main thread, once per process.

#include <string_view>
#include <vector>

#include "commands/common/command.h"

namespace ostcli::cli {

int RunMain(int argc, char** argv);

// The command words of the front end's table, in its order, for the
// program that writes the completion files and manual pages.
struct CommandWord {
  std::string_view word;
  bool in_usage;  // listed in the usage line
  commands::CommandRun run;
};
std::vector<CommandWord> CommandWords();

}  // namespace ostcli::cli
