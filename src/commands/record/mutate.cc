#include <map>
#include <string>
#include <utility>

#include "client/call_context.h"
#include "client/client.h"
#include "commands/record/subcommands.h"
#include "util/flag_set.h"
#include "util/json_decode.h"

namespace ostcli::commands::record {
namespace {

// Numbers keep the text they were written with, so that a 20-digit id or a
// price of 10.50 reaches the service as written, not rounded through a
// double.
client::LocalValue localValue(util::JsonValue&& v) {
  using Kind = util::JsonValue::Kind;
  switch (v.kind) {
    case Kind::kNull:
      return client::LocalValue();
    case Kind::kBool:
      return client::LocalValue::Bool(v.boolean);
    case Kind::kNumber:
      return client::LocalValue::NumberText(std::move(v.text));
    case Kind::kString:
      return client::LocalValue::Text(std::move(v.text));
    case Kind::kArray: {
      client::ValueList list;
      list.reserve(v.elements.size());
      for (util::JsonValue& e : v.elements) list.push_back(localValue(std::move(e)));
      return client::LocalValue::List(std::move(list));
    }
    case Kind::kObject: {
      client::ValueMap map;
      for (util::JsonMember& m : v.members) map[m.name] = localValue(std::move(m.value));
      return client::LocalValue::Map(std::move(map));
    }
  }
  return client::LocalValue();
}

// -data as a map of fields; JSON null is no field at all.
Result<std::map<std::string, client::LocalValue>> decodeData(const std::string& text) {
  OSTCLI_TRY(util::JsonValue v, util::DecodeJson(text));
  std::map<std::string, client::LocalValue> fields;
  if (v.is_null()) return fields;
  if (!v.is_object()) return util::JsonTypeError(v, "", "map[string]interface {}");
  // A repeated member name: the last one wins, as in the decoded map.
  for (util::JsonMember& m : v.members) fields[m.name] = localValue(std::move(m.value));
  return fields;
}

}  // namespace

Status RunMutate(CommandEnv& env, const Args& args) {
  util::FlagSet fs("mutate");
  fs.SetOutput(env.err);
  std::string* field = fs.String("field", "", "`field` to count unique keys");
  std::string* value = fs.String("value", "", "`value` of a record field");
  std::string* data = fs.String("data", "", "`json` encoded map of keys to values");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));
  if (data->empty()) return Error::New("no data found, supply json input using the `data` flag");
  if (field->empty() || value->empty()) return Error::New("mutate must specify both `field` and `value` flags");

  Result<std::map<std::string, client::LocalValue>> fields = decodeData(*data);
  if (!fields.ok()) return Error::Wrap("could not unmarshal `data`", fields.error());
  OSTCLI_TRY(client::Client * c, env.NeedClient());

  client::Key key = client::NewKey(*field, client::LocalValue::Text(*value));
  if (Status st = c->MutateRecord(client::CallContext(), key, client::SetFields(*fields)); !st.ok()) {
    return Error::Wrap("could not mutate record", st.error());
  }
  return Ok();
}

}  // namespace ostcli::commands::record
