/*
 * Deletes the one record named by a field and value pair, printing nothing on success.
 */
#include <string>

#include "client/call_context.h"
#include "client/client.h"
#include "commands/record/subcommands.h"
#include "util/flag_set.h"

namespace ostcli::commands::record {

Status RunDelete(CommandEnv& env, const Args& args) {
  // The option list of delete is headed "record", as users have always seen it.
  util::FlagSet fs("record");
  fs.SetOutput(env.err);
  std::string* field = fs.String("field", "", "`field` to count unique keys");
  std::string* value = fs.String("value", "", "`value` of a record field");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));
  // An empty value counts as missing, and both flags are checked before a client is asked for.
  if (field->empty() || value->empty()) return Error::New("delete must specify both `field` and `value` flags");
  OSTCLI_TRY(client::Client * c, env.NeedClient());

  // The value is always sent as text: -value 42 looks for the string "42", not a number.
  client::Key key = client::NewKey(*field, client::LocalValue::Text(*value));
  if (Status st = c->DeleteRecord(client::CallContext(), key); !st.ok()) {
    return Error::WrapWithText("could not delete record (" + key.String() + "): " + st.error().Text(), st.error());
  }
  return Ok();
}

}  // namespace ostcli::commands::record
