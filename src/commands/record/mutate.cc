/*
 * Changes fields of one record, found by the value of a field, to those given as JSON in -data.
 * The JSON is decoded before a client is asked for, so malformed data is reported without any call
 * to the service. Success prints nothing.
 */
#include <map>
#include <string>
#include <utility>

#include "client/call_context.h"
#include "client/client.h"
#include "client/value_json.h"
#include "commands/record/subcommands.h"
#include "util/flag_set.h"
#include "util/json_decode.h"

namespace ostcli::commands::record {
namespace {

// -data as a map of fields (numbers as written); JSON null is no field at
// all.
Result<std::map<std::string, client::LocalValue>> decodeData(const std::string& text) {
  OSTCLI_TRY(util::JsonValue v, util::DecodeJson(text));
  return client::RecordFromJson(std::move(v), "map[string]interface {}");
}

}  // namespace

Status RunMutate(CommandEnv& env, const Args& args) {
  util::FlagSet fs("mutate");
  fs.SetOutput(env.err);
  std::string* field = fs.String("field", "", "`field` to count unique keys");
  std::string* value = fs.String("value", "", "`value` of a record field");
  std::string* data = fs.String("data", "", "`json` encoded map of keys to values");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));
  // Tests the text, not the fields in it: {} is two characters long and passes.
  if (data->empty()) return Error::New("no data found, supply json input using the `data` flag");
  if (field->empty() || value->empty()) return Error::New("mutate must specify both `field` and `value` flags");

  Result<std::map<std::string, client::LocalValue>> fields = decodeData(*data);
  if (!fields.ok()) return Error::Wrap("could not unmarshal `data`", fields.error());
  OSTCLI_TRY(client::Client * c, env.NeedClient());

  // The key's value is sent as text, so -value 42 looks for the text "42", even though a 42 inside
  // -data stays a number.
  client::Key key = client::NewKey(*field, client::LocalValue::Text(*value));
  if (Status st = c->MutateRecord(client::CallContext(), key, client::SetFields(*fields)); !st.ok()) {
    return Error::Wrap("could not mutate record", st.error());
  }
  return Ok();
}

}  // namespace ostcli::commands::record
