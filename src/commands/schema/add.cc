/*
 * Creates the fields of a JSON schema document in the client's collection, one call per field. The
 * document is read before a client is asked for, so an unreadable file fails without one. Because
 * names that already exist are skipped, a run that stopped halfway can be repeated with the same
 * file.
 */
#include <ostream>
#include <string>

#include "client/call_context.h"
#include "client/client.h"
#include "client/field.h"
#include "commands/common/output.h"
#include "commands/schema/subcommands.h"
#include "schemafield/schema_document.h"
#include "util/flag_set.h"
#include "util/go_format.h"

namespace ostcli::commands::schema {
namespace {

constexpr int kAlreadyExists = 6;  // gRPC status code

}  // namespace

Status RunAdd(CommandEnv& env, const Args& args) {
  constexpr std::string_view kUsage =
      "usage: ostcli schema add <path> [options...]\n\npath: `path` to file to read JSON schema from\n";
  std::ostream& out = *env.out;
  util::FlagSet fs("add");
  std::string* ignore =
      fs.String("ignore-fields", "", "list of comma separated fields `field1,field2,...` to ignore");
  if (args.empty()) return Error::New(std::string(kUsage));
  ExitWithHelpIfAsked(args, fs, kUsage);
  // The empty check above keeps args[0] in range; options are parsed from the second argument on.
  const std::string& path = args[0];
  OSTCLI_RETURN_IF_ERROR(fs.Parse(Args(args.begin() + 1, args.end())));

  OSTCLI_TRY(std::vector<schemafield::Field> fields,
             schemafield::ReadSchemaFields(path, schemafield::IgnoreSetFromString(*ignore)));
  OSTCLI_TRY(client::Client * client, env.NeedClient());

  client::Schema handle = client->Schema();
  int added = 0;
  // One field at a time, in document order: fields created before a failure
  // stay created, later ones are not attempted.
  for (const schemafield::Field& f : fields) {
    Status st = handle.CreateField(client::CallContext(), f);
    if (st.ok()) {
      ++added;
      continue;
    }
    if (st.error().Code() == kAlreadyExists) {
      OSTCLI_RETURN_IF_ERROR(
          WriteAll(out, "skipping field " + f.name + ", already exists\n", "/dev/stdout"));
      continue;
    }
    // The original error goes along with the new text, so its status code can still be read by the
    // caller.
    return Error::WrapWithText("could not add field " + util::Quote(f.name) + ": " + st.error().Text(),
                               st.error());
  }
  // Skipped fields are not counted: three in the document with two already there gives 1.
  return WriteAll(out, "Fields added: " + std::to_string(added) + "\n", "/dev/stdout");
}

}  // namespace ostcli::commands::schema
