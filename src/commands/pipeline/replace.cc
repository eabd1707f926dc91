/*
 * Replaces one record through a pipeline, from flags to confirmation message. The JSON flags are
 * decoded into a string map and a record, blank values are rejected, and the field and value
 * become the key that goes with both to ReplaceRecord. The client is requested after these checks,
 * so incomplete input ends before it. The same key then supplies the text of the success message.
 */
#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "client/status.h"
#include "client/value_json.h"
#include "commands/common/output.h"
#include "commands/pipeline/internal.h"
#include "util/flag_set.h"
#include "util/json_decode.h"

namespace ostcli::commands::pipeline {
namespace {

// -record as a record: numbers keep the text they were written with.
Result<client::Record> decodeRecord(std::string_view text) {
  // A parse error returns at once; otherwise the parsed value is given up to RecordFromJson, since
  // v is not used again.
  OSTCLI_TRY(util::JsonValue v, util::DecodeJson(text));
  return client::RecordFromJson(std::move(v), "sdk.Record");
}

}  // namespace

// `pipeline replace -name n [-version v] -inputs '{...}' -record '{...}'
// -field f -value v`: replaces the record with key f = v through a stored
// record pipeline. The key value is always sent as text.
Status RunReplace(CommandEnv& env, const Args& args) {
  util::FlagSet fs("replace");
  fs.SetOutput(env.err);
  std::string* name = fs.String("name", "", "pipeline `name` to run");
  std::string* version = fs.String(
      "version", "", "pipeline `version` to run (optional, if blank the default version will run)");
  std::string* inputs_text = fs.String("inputs", "", "pipeline `inputs` object as a JSON string");
  std::string* record_text = fs.String("record", "", "`record` object as a JSON string");
  std::string* field = fs.String("field", "", "`field` to lookup a unique key");
  std::string* value = fs.String("value", "", "`value` of the unique key `field`");
  if (args.empty()) {
    fs.Usage();
    return Error::New(absl::StrCat("\nusage: ostcli pipeline replace <", CommandWords(), "> [options...]\n\n"));
  }
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));

  // Both JSON flags are decoded before any blank check, inputs first. With a broken -record and no
  // -name, the JSON error is the one reported.
  Result<client::StringMap> inputs = DecodeInputs(*inputs_text, JsonScope::kDocument);
  if (!inputs.ok()) return Error::Wrap("error unmarshalling JSON inputs", inputs.error());
  Result<client::Record> record = decodeRecord(*record_text);
  if (!record.ok()) return Error::Wrap("error unmarshalling JSON record", record.error());
  if (name->empty()) return Error::New("-name is blank, you must specify a pipeline `name`");
  if (inputs->empty()) return Error::New("-inputs is blank, expecting a JSON object. e.g. {'q':'yogi'}");
  if (record->empty()) {
    return Error::New(
        "-record is blank, expecting a record as a JSON object. e.g. {'name':'yogi', 'location': "
        "'Jellystone'}");
  }
  // Either half missing makes the key unusable, so -field id without -value stops here, and so
  // does the reverse.
  if (field->empty() || value->empty()) {
    return Error::New("`field` and `value` must both be specified to create a valid record key");
  }
  OSTCLI_TRY(client::Client * c, env.NeedClient());

  // With -field id -value 7 the key holds the text 7, not a number.
  client::Key key = client::NewKey(*field, client::LocalValue::Text(*value));
  Result<client::RecordOutcome> replaced =
      c->Pipeline(*name, *version).ReplaceRecord(client::CallContext(), *inputs, key, *record);
  if (!replaced.ok()) {
    client::StatusParts st = client::StatusOf(replaced.error());
    return Error::WrapWithText(absl::StrCat("Code: ", st.code_name, " Message: ", st.message),
                               replaced.error());
  }
  return WriteAll(*env.out, key.String() + " successfully replaced", "/dev/stdout");
}

}  // namespace ostcli::commands::pipeline
