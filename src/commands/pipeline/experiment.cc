#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "client/status.h"
#include "commands/pipeline/internal.h"
#include "commands/pipeline/search_output.h"
#include "pipelinedoc/yaml_reader.h"
#include "util/flag_set.h"

namespace ostcli::commands::pipeline {
namespace {

// The first document of the YAML file at path.
Result<pipelinedoc::Pipeline> readPipeline(const std::string& path) {
  OSTCLI_TRY(std::string text, ReadFile(path));
  Result<pipelinedoc::Pipeline> doc = pipelinedoc::ReadPipeline(text);
  if (!doc.ok()) return Error::Wrap("could not decode pipeline", doc.error());
  return doc;
}

}  // namespace

// `pipeline experiment -path p.yaml [-inputs '{...}'] [-inputs-path f.json]
// [-format json|table] [-profile p]`: a search through a pipeline read from
// a local file, run as a query pipeline without being stored. -inputs
// entries replace those of the file.
Status RunExperiment(CommandEnv& env, const Args& args) {
  util::FlagSet fs("experiment");
  fs.SetOutput(env.err);
  std::string* path = fs.String("path", "", "source path of YAML file to read pipeline from");
  std::string* inputs_text = fs.String("inputs", "", "pipeline `inputs` object as a JSON string");
  std::string* inputs_path = fs.String("inputs-path", "", "path to pipeline `inputs` JSON");
  std::string* format = fs.String("format", "table", "output format. Supports `json`, `table` (default)");
  std::string* profile_name =
      fs.String("profile", "", "use specified config profile. Defaults to active profile");
  if (args.empty()) {
    fs.Usage();
    return Error::New("\nusage: ostcli pipeline experiment [options...]\n\n");
  }
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));

  if (path->empty()) return Error::New("-path is empty");
  if (inputs_text->empty() && inputs_path->empty()) {
    return Error::New("must specify -inputs or -inputs-path");
  }
  // A file holding null counts as an empty object.
  client::StringMap inputs;
  if (!inputs_path->empty()) {
    bool open_failed = false;
    Result<std::string> text = ReadFile(*inputs_path, &open_failed);
    if (!text.ok()) {
      return Error::Wrap(open_failed ? "could not open file" : "could not parse -inputs-path",
                         text.error());
    }
    Result<client::StringMap> from_file = DecodeInputs(*text, JsonScope::kFirstValue);
    if (!from_file.ok()) return Error::Wrap("could not parse -inputs-path", from_file.error());
    inputs = std::move(*from_file);
  }
  if (!inputs_text->empty()) {
    Result<client::StringMap> given = DecodeInputs(*inputs_text, JsonScope::kFirstValue);
    if (!given.ok()) return Error::Wrap("could not parse -inputs", given.error());
    for (auto& [key, value] : *given) inputs[key] = std::move(value);
  }
  if (inputs.empty()) {
    return Error::New("-inputs and -inputs-path is empty, expecting a JSON object. e.g. {'q':'yogi'}");
  }
  Result<pipelinedoc::Pipeline> doc = readPipeline(*path);
  if (!doc.ok()) return Error::Wrap("could not read pipeline", doc.error());
  OSTCLI_RETURN_IF_ERROR(CheckFormat(*format));

  NamedClient named;
  absl::Cleanup close = [&named] { named.close(); };
  OSTCLI_TRY(client::Client * c, SearchClient(env, *profile_name, &named));

  Result<client::SearchOutcome> outcome = client::Experiment(*c, client::CallContext(), *doc, inputs);
  if (!outcome.ok()) {
    // Errors of processing the answer carry no status code and read as
    // they are; the call's own errors show code and message.
    if (!outcome.error().Code().has_value()) return outcome.error();
    client::StatusParts st = client::StatusOf(outcome.error());
    return Error::WrapWithText(absl::StrCat("code: ", st.code_name, " message: ", st.message),
                               outcome.error());
  }
  return PrintSearchResults(*env.out, *format, *outcome);
}

}  // namespace ostcli::commands::pipeline
