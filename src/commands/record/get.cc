/*
 * Looks up one record by the value of a field and prints it as indented JSON. Flags are checked
 * before a client is asked for, so a bad command line fails without one.
 */
#include <string>

#include "client/call_context.h"
#include "client/client.h"
#include "commands/common/output.h"
#include "commands/record/record_json.h"
#include "commands/record/subcommands.h"
#include "util/flag_set.h"

namespace ostcli::commands::record {

Status RunGet(CommandEnv& env, const Args& args) {
  util::FlagSet fs("get");
  fs.SetOutput(env.err);
  std::string* field = fs.String("field", "", "`field` to count unique keys");
  std::string* value = fs.String("value", "", "`value` of a record field");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));
  // Both flags default to empty text, so -value "" is refused just like a missing -value.
  if (field->empty() || value->empty()) return Error::New("get must specify both `field` and `value` flags");
  OSTCLI_TRY(client::Client * c, env.NeedClient());

  // The value is sent as the text given: -value 42 names the text "42".
  client::Key key = client::NewKey(*field, client::LocalValue::Text(*value));
  Result<client::Record> got = c->GetRecord(client::CallContext(), key);
  if (!got.ok())
    return Error::WrapWithText("error from Get(" + key.String() + "): " + got.error().Text() + "\n", got.error());

  // The JSON is built whole before anything is written, so a value that cannot be converted leaves
  // the output untouched instead of cut off halfway.
  std::string text;
  if (Status st = AppendRecordJson(&text, *got, JsonLayout::kIndented); !st.ok()) {
    return Error::WrapWithText("error marshaling JSON output: " + st.error().Text() + "\n", st.error());
  }
  text += '\n';
  return WriteAll(*env.out, text, "/dev/stdout");
}

}  // namespace ostcli::commands::record
