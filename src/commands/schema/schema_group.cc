#include "commands/schema/schema_group.h"

#include <iostream>
#include <string>
#include <string_view>

#include "commands/schema/generate_pipelines.h"
#include "commands/schema/subcommands.h"

namespace ostcli::commands::schema {
namespace {

using Subcommand = Status (*)(client::Client* client, const Args& args);

struct Entry {
  std::string_view word;
  Subcommand run;
};

// The table gives both the dispatch and, in this order, the usage line.
const Entry kTopLevelCommands[] = {
    {"stats", [](client::Client*, const Args& a) { return RunStats(a, std::cout); }},
    {"add", [](client::Client* c, const Args& a) { return RunAdd(c, a, std::cout); }},
    {"get", [](client::Client* c, const Args& a) { return RunGet(c, a, std::cout); }},
    {"detect", [](client::Client*, const Args& a) { return RunDetect(a, std::cout, std::cerr); }},
    {"generate-pipelines", [](client::Client*, const Args& a) { return RunGeneratePipelines(a); }},
};

std::string usage() {
  std::string words;
  for (const Entry& e : kTopLevelCommands) {
    if (!words.empty()) words += '|';
    words += e.word;
  }
  return "usage: ostcli schema <" + words + "> [options...]\n";
}

}  // namespace

Status Run(client::Client* client, const Args& args) {
  if (args.empty()) return Error::New("\n" + usage() + "\n");
  for (const Entry& e : kTopLevelCommands) {
    if (e.word == args[0]) return e.run(client, Args(args.begin() + 1, args.end()));
  }
  return Error::New(usage());
}

}  // namespace ostcli::commands::schema
