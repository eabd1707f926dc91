/*
 * Compares the YAML text of the record, query and autocomplete pipelines with stored files, and
 * checks the helper functions with small literal values. The main path goes from comma-separated
 * option texts through split into the three builder structs, then through one YamlWriter, whose
 * Take gives the stream that is compared whole. The fixtures also serve as input for a round trip
 * through ReadPipeline and ToYaml, so a change in step order, quoting or line folding shows up as
 * a text difference. The tests share the schema from productSchema but build their own structs and
 * writers, so they can run in any order.
 */
#include "pipelinedoc/standard_pipelines.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_split.h"
#include "pipelinedoc/yaml_reader.h"
#include "pipelinedoc/yaml_writer.h"

namespace ostcli::pipelinedoc {
namespace {

using schemafield::Field;

// Opens in binary mode so that line ends reach the comparison unchanged. If the file cannot be
// opened, the expectation records a failure with its name and the function still returns, with
// empty text.
std::string readTestdata(const std::string& name) {
  std::ifstream in(std::string(OSTCLI_PIPELINEDOC_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Field field(std::string name, std::string type, bool repeated = false) {
  Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.repeated = repeated;
  return f;
}

// The schema of the fixtures: timestamp, repeated and repeated timestamp
// fields, and a "timestamp" type in lower case, which is not converted.
std::vector<Field> productSchema() {
  // The order matters: StreamsMatchExpectedFiles removes "created" by its position, and
  // RecordHelpers expects converted names in this order.
  return {field("id", "INTEGER"),          field("title", "STRING"),
          field("created", "TIMESTAMP"),   field("tags", "STRING", true),
          field("price", "DOUBLE"),        field("updated", "TIMESTAMP", true),
          field("released", "timestamp"),  field("brand", "STRING")};
}

// The option-value split of the generate-pipelines command: every comma,
// pieces untrimmed, empty pieces kept, empty text gives no names.
std::vector<std::string> split(const std::string& v) {
  // Needed because StrSplit turns an empty text into one empty piece rather than none. Otherwise
  // "title,, brand," gives four names: "title", "", " brand" and "".
  if (v.empty()) return {};
  return absl::StrSplit(v, ',');
}

// The training list feeds all three pipelines: the record's query-training fields, the query's
// spelling phrases and the autocomplete phrases. The searchable list feeds only the record and the
// query. One writer takes them in this order, which is the document order of the expected files.
std::string standardStream(const std::vector<Field>& schema, const std::string& searchable,
                           const std::string& training, const std::string& synonym) {
  StandardRecord r;
  r.schema_fields = schema;
  r.searchable_fields = split(searchable);
  r.query_training_fields = split(training);
  StandardQuery q;
  q.synonym_model_name = synonym;
  q.searchable_fields = split(searchable);
  q.spelling_phrase_fields = split(training);
  StandardAutocomplete a;
  a.phrase_fields = split(training);
  YamlWriter w;
  w.Write(r.Pipeline());
  w.Write(q.Pipeline());
  w.Write(a.Pipeline());
  return w.Take();
}

TEST(StandardPipelinesTest, StreamsMatchExpectedFiles) {
  std::vector<Field> without_created = productSchema();
  // Index 2 is "created", so this schema keeps "updated" as its one remaining field of type
  // exactly "TIMESTAMP".
  without_created.erase(without_created.begin() + 2);
  std::string many;
  // Builds "f1,f2,...,f18". With 18 searchable fields the boost weights run down to 2^-17, which
  // four decimals show as "0.0000".
  for (int i = 1; i <= 18; ++i) many += (i > 1 ? ",f" : "f") + std::to_string(i);
  struct Case {
    const char* file;
    std::vector<Field> schema;
    std::string searchable, training, synonym;
  } cases[] = {
      {"gp_default.yaml", productSchema(), "", "", ""},
      {"gp_searchable.yaml", productSchema(), "title,brand", "title", "products"},
      {"gp_blanks.yaml", without_created, "title,, brand,", " brand,", ""},
      {"gp_many.yaml", productSchema(), many, "f2", "products"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(standardStream(c.schema, c.searchable, c.training, c.synonym), readTestdata(c.file));
  }
}

// Covers what standardStream leaves at its default: allow_fields and the language codes. The
// record pipelines and the query pipelines go through separate writers because they are held in
// two expected files.
TEST(StandardPipelinesTest, AllowFieldsAndLanguage) {
  StandardRecord r;
  r.schema_fields = productSchema();
  r.searchable_fields = {"title", "tags"};
  r.query_training_fields = {"title"};
  r.allow_fields = true;
  r.language_code = "en";
  StandardRecord empty_schema;
  empty_schema.allow_fields = true;  // no fields: no allow-fields step
  YamlWriter w;
  w.Write(r.Pipeline());
  w.Write(empty_schema.Pipeline());
  EXPECT_EQ(w.Take(), readTestdata("record_allow_lang.yaml"));

  StandardQuery q;
  q.searchable_fields = {"", "title"};  // an empty first name: no filter-boost
  q.language_code = "de";
  StandardAutocomplete a;
  a.phrase_fields = {"title", "brand"};
  a.language_code = "de";
  YamlWriter w2;
  w2.Write(q.Pipeline());
  w2.Write(a.Pipeline());
  EXPECT_EQ(w2.Take(), readTestdata("query_autocomplete_lang.yaml"));
}

// Legacy() is applied to each built pipeline before writing, so this covers the conversion
// together with the emitted text. Only the autocomplete pipeline has a language code here.
TEST(StandardPipelinesTest, LegacyFormMatchesExpectedFile) {
  StandardRecord r;
  r.schema_fields = productSchema();
  r.searchable_fields = {"title", "brand"};
  r.query_training_fields = {"title"};
  StandardQuery q;
  q.synonym_model_name = "products";
  q.searchable_fields = {"title", "brand"};
  q.spelling_phrase_fields = {"title"};
  StandardAutocomplete a;
  a.phrase_fields = {"title"};
  a.language_code = "en";
  YamlWriter w;
  w.Write(r.Pipeline().Legacy());
  w.Write(q.Pipeline().Legacy());
  w.Write(a.Pipeline().Legacy());
  EXPECT_EQ(w.Take(), readTestdata("legacy_searchable.yaml"));
}

// Every expected file read back (its first document) and written again
// gives that document unchanged.
TEST(StandardPipelinesTest, ExpectedFilesRoundTrip) {
  for (const char* file : {"gp_default.yaml", "gp_searchable.yaml", "gp_blanks.yaml",
                           "gp_many.yaml", "record_allow_lang.yaml",
                           "query_autocomplete_lang.yaml"}) {
    SCOPED_TRACE(file);
    std::string text = readTestdata(file);
    // The separator is removed from the pieces, so each piece is the bare text of one document and
    // can be compared directly with what ToYaml returns.
    std::vector<std::string> docs = absl::StrSplit(text, "---\n");
    // Each document in turn: the reader takes only the first of a stream.
    for (size_t i = 0; i < docs.size(); ++i) {
      // Joins document i and all later ones again, separators included. With three documents and i
      // = 1 this gives the second, "---" and the third, and the reader is expected to stop after
      // the second.
      std::string rest;
      for (size_t k = i; k < docs.size(); ++k) rest += (k > i ? "---\n" : "") + docs[k];
      Result<Pipeline> p = ReadPipeline(rest);
      // Stops here on a read error, since p is dereferenced on the next line.
      ASSERT_TRUE(p.ok()) << p.error().Text();
      EXPECT_EQ(ToYaml(*p), docs[i]);
    }
  }
}

// The exact tie is i = 5: 2^-5 is 0.03125, and the even neighbour is 0.0312, not 0.0313. From i =
// 15 on, 0.00003 and less gives "0.0000".
TEST(StandardPipelinesTest, FieldBoostWeightsRoundHalfToEven) {
  const char* want[] = {"1.0000", "0.5000", "0.2500", "0.1250", "0.0625", "0.0312",
                        "0.0156", "0.0078", "0.0039", "0.0020", "0.0010", "0.0005",
                        "0.0002", "0.0001", "0.0001", "0.0000", "0.0000"};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(FieldBoostWeight(i), want[i]) << i;
}

TEST(StandardPipelinesTest, RecordHelpers) {
  StandardRecord r;
  r.schema_fields = productSchema();
  r.searchable_fields = {"title", "tags", "title", "brand"};
  r.query_training_fields = {"brand"};
  // Duplicates and order kept; a query-training field trains completion only.
  EXPECT_EQ(r.SpellingFields(), (std::vector<std::string>{"title", "tags", "title"}));
  std::vector<std::string> converted;
  for (const Field& f : r.ConvertFields()) converted.push_back(f.name);
  // "tags" is here because it is repeated, and "updated" appears once although it meets both
  // conditions. "released" is left out because its type is in lower case.
  EXPECT_EQ(converted, (std::vector<std::string>{"created", "tags", "updated"}));
  EXPECT_EQ(KeyValuePairs({"title", "brand"}), "title:title,brand:brand");
  EXPECT_EQ(KeyValuePairs({}), "");
  EXPECT_EQ(LabelWeights({}), "query:1.0");

  // Here the only searchable field is also a training field, so SpellingFields is empty and no
  // spelling step may appear beside the autocomplete one.
  StandardRecord same;
  same.searchable_fields = {"title"};
  same.query_training_fields = {"title"};
  StepLists steps = same.Steps();
  // Must be an assertion that ends the test, because the next line reads element 0.
  ASSERT_EQ(steps.post_steps.size(), 1u);
  EXPECT_EQ(steps.post_steps[0].id, "train-autocomplete-v2");
  EXPECT_TRUE(StandardRecord{}.Steps().pre_steps.empty());
}

}  // namespace
}  // namespace ostcli::pipelinedoc
