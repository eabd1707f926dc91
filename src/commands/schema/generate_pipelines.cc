#include "commands/schema/generate_pipelines.h"

#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "commands/common/output.h"
#include "pipelinedoc/standard_pipelines.h"
#include "pipelinedoc/yaml_writer.h"
#include "schemafield/schema_document.h"
#include "util/flag_set.h"

namespace ostcli::commands::schema {
namespace {

// An option value listing field names: split at every comma, pieces kept
// as typed (blanks and empty pieces included); no text gives no names.
std::vector<std::string> fieldList(const std::string& value) {
  if (value.empty()) return {};
  return absl::StrSplit(value, ',');
}

}  // namespace

Status RunGeneratePipelines(CommandEnv&, const Args& args) {
  util::FlagSet fs("generate-pipelines");
  std::string* synonym_model = fs.String("synonym-model-name", "",
                                         "synonym model name, typically the collection id");
  std::string* searchable = fs.String("searchable-fields", "", "fields that you can search");
  std::string* training = fs.String("query-training-fields", "",
                                    "fields that will be used to query training");
  std::string* path = fs.String("path", "", "path to the schema file");
  std::string* ignore = fs.String(
      "ignore-fields", "", "list of comma separated fields `field1,field2,...` to ignore");
  std::string* output = fs.String("output", "pipelines.yaml", "output file for pipeline YAML");
  OSTCLI_RETURN_IF_ERROR(fs.Parse(args));

  OSTCLI_TRY(std::vector<schemafield::Field> fields,
             schemafield::ReadSchemaFields(*path, schemafield::IgnoreSetFromString(*ignore)));
  std::vector<std::string> searchable_fields = fieldList(*searchable);
  std::vector<std::string> training_fields = fieldList(*training);

  pipelinedoc::StandardRecord record;
  record.schema_fields = std::move(fields);
  record.searchable_fields = searchable_fields;
  record.query_training_fields = training_fields;
  pipelinedoc::StandardQuery query;
  query.synonym_model_name = *synonym_model;
  query.searchable_fields = searchable_fields;
  query.spelling_phrase_fields = training_fields;
  pipelinedoc::StandardAutocomplete autocomplete;
  autocomplete.phrase_fields = training_fields;

  Result<OutFile> created = OutFile::Create(*output);
  if (!created.ok()) return Error::Wrap("could not create file", created.error());
  OutFile& file = *created;
  // Each document goes to the file as soon as it is made, so a failure
  // leaves the documents written before it.
  pipelinedoc::YamlWriter writer;
  writer.Write(record.Pipeline());
  if (Status s = file.Write(writer.Take()); !s.ok()) {
    return Error::Wrap("could not write record pipeline", s.error());
  }
  writer.Write(query.Pipeline());
  if (Status s = file.Write(writer.Take()); !s.ok()) {
    return Error::Wrap("could not write query pipeline", s.error());
  }
  writer.Write(autocomplete.Pipeline());
  if (Status s = file.Write(writer.Take()); !s.ok()) {
    return Error::Wrap("could not write autocomplete query pipeline", s.error());
  }
  // The file is complete only once it is closed without error.
  return file.Close();
}

}  // namespace ostcli::commands::schema
