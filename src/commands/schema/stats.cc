/*
 * Reads a schema document, tallies its fields in one pass by type and by fixed width, and writes
 * the report only once it is complete, so a bad flag or a failed read returns an error with no
 * partial output.
 */
#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "commands/common/output.h"
#include "commands/schema/subcommands.h"
#include "schemafield/schema_document.h"
#include "util/flag_set.h"

namespace ostcli::commands::schema {
namespace {

// Types whose values have a fixed width when not repeated.
bool isFixedWidth(const schemafield::Field& f) {
  if (f.repeated) return false;
  return f.type == schemafield::kTypeFloat || f.type == schemafield::kTypeDouble ||
         f.type == schemafield::kTypeBoolean || f.type == schemafield::kTypeInteger ||
         f.type == schemafield::kTypeTimestamp;
}

}  // namespace

Status RunStats(CommandEnv& env, const Args& args) {
  constexpr std::string_view kUsage = "usage: ostcli schema stats <path> [options...]\n\npath: to file to read JSON schema from";
  util::FlagSet fs("stats");
  std::string* ignore =
      fs.String("ignore-fields", "", "list of comma separated fields `field1,field2,...` to ignore");
  // Has to precede args[0] and args.begin() + 1, which need at least one argument.
  if (args.empty()) return Error::New(std::string(kUsage));
  ExitWithHelpIfAsked(args, fs, kUsage);
  // The first argument is taken as the path whatever it looks like, so flags count only after it.
  const std::string& path = args[0];
  OSTCLI_RETURN_IF_ERROR(fs.Parse(Args(args.begin() + 1, args.end())));

  // *ignore is read only now, after Parse has had its chance to set it.
  OSTCLI_TRY(std::vector<schemafield::Field> fields,
             schemafield::ReadSchemaFields(path, schemafield::IgnoreSetFromString(*ignore)));

  std::map<std::string, int> by_type;  // ordered: printed in byte order
  int fixed = 0;
  for (const schemafield::Field& f : fields) {
    // Two single fields and one repeated field of type T give T:repeated=false a count of 2 and
    // T:repeated=true a count of 1.
    ++by_type[f.type + ":repeated=" + (f.repeated ? "true" : "false")];
    if (isFixedWidth(f)) ++fixed;
  }
  std::string text = "Stats for schema: " + path + "\n";
  text += "Total fields: " + std::to_string(fields.size()) + "\n";
  text += "Fields by type: map[";
  bool first = true;
  for (const auto& [key, count] : by_type) {
    // A space goes between entries only, so an empty schema prints map[].
    if (!first) text += ' ';
    first = false;
    text += key + ":" + std::to_string(count);
  }
  text += "]\n";
  text += "Total fixed width fields: " + std::to_string(fixed) + "\n";
  return WriteAll(*env.out, text, "/dev/stdout");
}

}  // namespace ostcli::commands::schema
