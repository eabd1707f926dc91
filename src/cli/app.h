#pragma once
// The front end of ostcli: reads the command word, loads the profile store,
// builds the client of the active profile and runs the command, then prints
// the command's error. Returns the process exit status: 0, or 1 after a
// printed error (option errors end the process earlier with 2, help with 0).
//
// The front end is built into two programs. `ostcli` holds the words that
// never call the service (version, init, auth, config, the usage line); a
// command group's word is handed over, before anything is loaded, to the
// service program (service_program.h), which runs the same front end with
// the groups and the client (service_words.h). The RPC runtime, TLS and YAML
// libraries and their initialisers are thus loaded only by commands that
// may call the service.
//
// Thread rule: main thread, once per process.

#include <string_view>
#include <vector>

#include "commands/common/command.h"
#include "profile/client_from_profile.h"

namespace ostcli::cli {

// What the command groups bring: their Run functions and the client of a
// profile. Defined only where the service code is linked (service_words.h).
struct ServiceWords {
  // The Run of a command group's word; null for any other word.
  commands::CommandRun (*group)(std::string_view word);
  // The client of the active profile, built before a group runs.
  profile::ProfileClient (*client_from_profile)(const profile::Profile& profile);
};

// service: the command groups; null in ostcli, which hands a group's word
// over to the service program (with the same arguments, standard streams
// and environment) and runs every other word itself.
int RunMain(int argc, char** argv, const ServiceWords* service);

// The command words of the front end's table, in its order, for the
// program that writes the completion files and manual pages. A group's run
// comes from service.
struct CommandWord {
  std::string_view word;
  bool in_usage;  // listed in the usage line
  commands::CommandRun run;
};
std::vector<CommandWord> CommandWords(const ServiceWords& service);

// Whether word is one of a command group, whose run needs the service
// program.
bool IsGroupWord(std::string_view word);

}  // namespace ostcli::cli
