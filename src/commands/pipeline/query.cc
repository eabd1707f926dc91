/*
 * Parses the flags of one search, runs it through the named pipeline and hands the outcome to
 * PrintSearchResults. Checks that need no connection come first, so bad input returns before
 * SearchClient is asked for a client. With a client in hand, it searches and then either turns a
 * failure into a code and message or prints the results to env.out.
 */
#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "client/status.h"
#include "commands/pipeline/internal.h"
#include "commands/pipeline/search_output.h"
#include "util/flag_set.h"

namespace ostcli::commands::pipeline {

// `pipeline query -name n [-version v] -inputs '{"q": "..."}' [-format
// json|table] [-profile p]`: a search through a stored query pipeline.
Status RunQuery(CommandEnv& env, const Args& args) {
  util::FlagSet fs("query");
  fs.SetOutput(env.err);
  std::string* name = fs.String("name", "", "pipeline `name` to run");
  std::string* version = fs.String(
      "version", "", "pipeline `version` to run (optional, blank will use the default version)");
  std::string* inputs_text = fs.String("inputs", "", "pipeline `inputs` object as a JSON string");
  std::string* format = fs.String("format", "table", "output format. Supports `json`, `table` (default)");
  std::string* profile_name =
      fs.String("profile", "", "use specified config profile. Defaults to active profile");
  if (args.empty()) {
    fs.Usage();
    return Error::New("\nusage: ostcli pipeline query [options...]\n\n");
  }
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));

  // Decoding precedes the blank-name check, so malformed JSON is the error reported even when
  // -name is missing too.
  Result<client::StringMap> inputs = DecodeInputs(*inputs_text, JsonScope::kDocument);
  if (!inputs.ok()) return Error::Wrap("error unmarshalling JSON inputs", inputs.error());
  if (name->empty()) return Error::New("-name is blank, you must specify a pipeline `name`");
  if (inputs->empty()) return Error::New("-inputs is blank, expecting a JSON object. e.g. {'q':'yogi'}");
  // A misspelt format is reported before the search, not after it.
  OSTCLI_RETURN_IF_ERROR(CheckFormat(*format));

  NamedClient named;
  // Registered before SearchClient runs, so named is closed on each return from here on, a failed
  // client lookup included, and on success only after the results are printed.
  absl::Cleanup close = [&named] { named.close(); };
  OSTCLI_TRY(client::Client * c, SearchClient(env, *profile_name, &named));

  client::Tracker tracker;
  Result<client::SearchOutcome> outcome =
      c->Pipeline(*name, *version).Search(client::CallContext(), *inputs, tracker.Next());
  if (!outcome.ok()) {
    client::StatusParts st = client::StatusOf(outcome.error());
    return Error::WrapWithText(absl::StrCat("code: ", st.code_name, " message: ", st.message),
                               outcome.error());
  }
  return PrintSearchResults(*env.out, *format, *outcome);
}

}  // namespace ostcli::commands::pipeline
