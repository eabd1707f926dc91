/*
 * Writes the collection's fields as a schema document that schema add can read back. The text is
 * complete before an output file is created, so a failed listing leaves an existing file alone.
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

namespace ostcli::commands::schema {

Status RunGet(CommandEnv& env, const Args& args) {
  std::ostream& out = *env.out;
  util::FlagSet fs("get");
  std::string* ignore =
      fs.String("ignore-fields", "", "list of comma separated fields `field1,field2,...` to ignore");
  std::string* out_path = fs.String("out", "", "`path` to output schema");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));
  OSTCLI_TRY(client::Client * client, env.NeedClient());

  Result<std::vector<schemafield::Field>> listed = client->Schema().Fields(client::CallContext());
  if (!listed.ok()) return Error::Wrap("could not get fields", listed.error());
  if (listed->empty()) {
    return Error::New("No fields for collection: " + client->Project() + "/" + client->Collection() +
                      "\n");
  }

  schemafield::IgnoreSet ignored = schemafield::IgnoreSetFromString(*ignore);
  schemafield::SchemaDocument doc;
  // A collection whose only field is _id gives "fields": null.
  for (schemafield::Field& f : *listed) {
    // The match is exact, so a field named "ID" is kept.
    if (f.name == "_id" || ignored.count(f.name) != 0) continue;
    // Indexes are not carried over: fields recreated from this document have none.
    f.indexes.clear();
    if (!doc.fields) doc.fields.emplace();
    // Moves the field out of the listing, which must not be read after this loop.
    doc.fields->push_back(std::move(f));
  }
  std::string text = schemafield::EncodeSchemaDocument(doc);

  if (out_path->empty()) return WriteAll(out, text, "/dev/stdout");
  Result<OutFile> file = OutFile::Create(*out_path);
  if (!file.ok()) return Error::Wrap("error creating file for schema", file.error());
  OSTCLI_RETURN_IF_ERROR(file->Write(text));
  // The status of closing is the command's result, since a write error may only show up then.
  return file->Close();
}

}  // namespace ostcli::commands::schema
