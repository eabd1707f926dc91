#include "commands/pipeline/pipeline_group.h"

#include "absl/strings/str_cat.h"
#include "commands/pipeline/internal.h"

namespace ostcli::commands::pipeline {
namespace {

// Runs an administration or documentation command: the shared options and
// their checks first, then the command, whose error reads
// "<context>: <error>" (no context: as it is).
template <AdminRun F, const char* Context>
Status admin(CommandEnv& env, const Args& args) {
  OSTCLI_TRY(AdminOptions o, ParseAdminOptions(env, args));
  OSTCLI_TRY(client::Client * c, env.NeedClient());
  Status st = F(env, *c, o);
  if (st.ok() || Context[0] == '\0') return st;
  return Error::Wrap(Context, st.error());
}

constexpr char kGet[] = "could not get pipeline";
constexpr char kCreate[] = "could not create pipeline";
constexpr char kDelete[] = "could not delete pipeline";
constexpr char kList[] = "could not list pipelines";
constexpr char kUsage[] = "could not fetch documentation for pipeline";
constexpr char kNone[] = "";
constexpr char kGetDefault[] = "could not get default version";
constexpr char kSetDefault[] = "could not set default version";

// The dispatch and, in this order, the usage line.
constexpr Subcommand kSubcommands[] = {
    {"get", admin<Get, kGet>},
    {"create", admin<Create, kCreate>},
    {"delete", admin<Delete, kDelete>},
    {"list", admin<List, kList>},
    {"usage", admin<Usage, kUsage>},
    {"step", admin<Step, kNone>},
    {"steps", admin<Steps, kNone>},
    {"get-default", admin<GetDefault, kGetDefault>},
    {"set-default", admin<SetDefault, kSetDefault>},
    {"query", RunQuery},
    {"experiment", RunExperiment},
    {"replace", RunReplace},
};

}  // namespace

std::string CommandWords() {
  std::string words;
  for (const Subcommand& s : kSubcommands) {
    if (!words.empty()) words += '|';
    words += s.word;
  }
  return words;
}

Status Run(CommandEnv& env, const Args& args) {
  if (args.empty()) return Error::New(absl::StrCat("\n", GroupUsage("pipeline", kSubcommands), "\n"));
  for (const Subcommand& s : kSubcommands) {
    if (s.word == args[0]) return s.run(env, Args(args.begin() + 1, args.end()));
  }
  // An unknown word is reported only once the options have passed.
  OSTCLI_RETURN_IF_ERROR(ParseAdminOptions(env, Args(args.begin() + 1, args.end())));
  return Error::New(GroupUsage("pipeline", kSubcommands));
}

}  // namespace ostcli::commands::pipeline
