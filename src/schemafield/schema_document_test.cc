/*
 * Pins what schema documents look like when written, what is accepted when they are read, and the
 * wording of each failure tested. The encoding and decoding tests work on texts in memory. The
 * file tests write a temporary document through their fixture, or name a path that is absent,
 * empty or endless, and go through ReadSchemaFields, whose own prefix then stands before the inner
 * error. Error texts are compared in full, so rewording a message in the decoder or the file
 * reader fails a case here.
 */
#include "schemafield/schema_document.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ostcli::schemafield {
namespace {

// Leaves description and indexes empty; a test that needs them sets them afterwards.
Field makeField(std::string name, std::string type, bool repeated, Mode mode) {
  Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.repeated = repeated;
  f.mode = mode;
  return f;
}

TEST(EncodeSchemaDocument, WritesIndentedFieldsWithEscapesAndOneLineFeed) {
  SchemaDocument doc;
  // The first field carries the three escaped characters, a description and an index; the second
  // shows that an empty description is still written.
  doc.fields = std::vector<Field>{makeField("a<b>&c", "STRING", false, Mode::kUnique),
                                  makeField("tags", "STRING", true, Mode::kNullable)};
  (*doc.fields)[0].description = "x";
  (*doc.fields)[0].indexes.push_back({"spec", "d"});  // never written
  // The doubled backslashes are C++ escapes: the document itself holds one backslash before each
  // u003c, u003e and u0026.
  EXPECT_EQ(EncodeSchemaDocument(doc),
            "{\n"
            "  \"fields\": [\n"
            "    {\n"
            "      \"name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "      \"description\": \"x\",\n"
            "      \"type\": \"STRING\",\n"
            "      \"repeated\": false,\n"
            "      \"mode\": \"UNIQUE\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"tags\",\n"
            "      \"description\": \"\",\n"
            "      \"type\": \"STRING\",\n"
            "      \"repeated\": true,\n"
            "      \"mode\": \"NULLABLE\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(EncodeSchemaDocument, AbsentAndEmptyListsDiffer) {
  EXPECT_EQ(EncodeSchemaDocument(SchemaDocument{}), "{\n  \"fields\": null\n}\n");
  SchemaDocument empty;
  // Sets a list without elements, unlike the default, where the optional holds no list at all.
  empty.fields.emplace();
  EXPECT_EQ(EncodeSchemaDocument(empty), "{\n  \"fields\": []\n}\n");
}

TEST(DecodeSchemaDocument, RoundTripsWhatItWrites) {
  SchemaDocument doc;
  doc.fields = std::vector<Field>{makeField("id", "INTEGER", false, Mode::kUnique),
                                  makeField("when", "TIMESTAMP", true, Mode::kRequired)};
  auto back = DecodeSchemaDocument(EncodeSchemaDocument(doc));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_TRUE(back->fields.has_value());
  ASSERT_EQ(back->fields->size(), 2u);
  // The second field is the one checked, because its name, type, list flag and mode all differ
  // from a default Field: a member lost on the way would show.
  EXPECT_EQ((*back->fields)[1].name, "when");
  EXPECT_EQ((*back->fields)[1].type, "TIMESTAMP");
  EXPECT_TRUE((*back->fields)[1].repeated);
  EXPECT_EQ((*back->fields)[1].mode, Mode::kRequired);
}

TEST(DecodeSchemaDocument, MatchesKeysWithoutCaseAndIgnoresUnknownOnes) {
  // The two raw strings join into one document. TEXT is not one of the seven known types, and both
  // indexes and extra hold nested values that have to be passed over whole.
  auto doc = DecodeSchemaDocument(
      R"({"FIELDS":[{"Name":"n","TYPE":"TEXT","Repeated":true,"indexes":[{"x":1}],"extra":{}},)"
      R"({"name":"m"}]})");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  ASSERT_EQ(doc->fields->size(), 2u);
  const Field& f = (*doc->fields)[0];
  EXPECT_EQ(f.name, "n");
  EXPECT_EQ(f.type, "TEXT");  // taken verbatim, checked only when sent
  EXPECT_TRUE(f.repeated);
  EXPECT_EQ(f.mode, Mode::kNullable);
  EXPECT_TRUE(f.indexes.empty());
  const Field& g = (*doc->fields)[1];  // missing keys keep their defaults
  EXPECT_EQ(g.type, "");
  EXPECT_FALSE(g.repeated);
}

TEST(DecodeSchemaDocument, NullAndMissingLists) {
  // White space around the value is accepted, and a document that is null altogether gives the
  // same absent list as an empty object.
  for (const char* text : {R"({"fields":null})", "{}", "null", " {} "}) {
    SCOPED_TRACE(text);
    auto doc = DecodeSchemaDocument(text);
    ASSERT_TRUE(doc.ok()) << doc.error().Text();
    EXPECT_FALSE(doc->fields.has_value());
  }
}

TEST(DecodeSchemaDocument, RejectsBadDocuments) {
  // In the table, a text starting with f is read as the literal false, so "fields" fails at its
  // second letter, while "xfields" fails at its first. A mode given as 2 is a type mismatch, even
  // though 2 is the number of kUnique: only the text form is read. In the last case both members
  // have the wrong type, and the one that comes first in the document is reported.
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  } cases[] = {
      {"unknown mode", R"({"fields":[{"name":"a","mode":"OPTIONAL"}]})",
       "could not unmarshal mode \"OPTIONAL\""},
      {"lower-case mode", R"({"fields":[{"mode":"unique"}]})",
       "could not unmarshal mode \"unique\""},
      {"empty", "", "unexpected end of JSON input"},
      {"truncated", R"({"fields":[)", "unexpected end of JSON input"},
      {"not json", "xfields", "invalid character 'x' looking for beginning of value"},
      {"bad literal", "fields", "invalid character 'i' in literal false (expecting 'a')"},
      {"trailing text", "{} x", "invalid character 'x' after top-level value"},
      {"type not a string", R"({"fields":[{"type":3}]})",
       "json: cannot unmarshal number into Go struct field Field.fields.type of type sdk.Type"},
      {"mode not a string", R"({"fields":[{"mode":2}]})",
       "json: cannot unmarshal number into Go struct field Field.fields.mode of type sdk.Mode"},
      {"fields not a list", R"({"fields":{}})",
       "json: cannot unmarshal object into Go struct field Schema.fields of type []sdk.Field"},
      // The same wording as every other JSON from outside: a byte above
      // 0x7F is named as the character of that number, member names fold
      // as Go folds them.
      {"byte 0x80", "\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"long s folds to s", "{\"field\xC5\xBF\":[{\"MODE\":\"x\"}]}",
       "could not unmarshal mode \"x\""},
      {"first type error wins", R"({"fields":[{"type":1,"name":2}]})",
       "json: cannot unmarshal number into Go struct field Field.fields.type of type sdk.Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = DecodeSchemaDocument(c.json);
    // Asserted before the text is compared, since there is an error to ask for only when decoding
    // failed.
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Text(), c.want);
  }
}

TEST(IgnoreSetFromString, SplitsAtEveryCommaWithoutTrimming) {
  EXPECT_TRUE(IgnoreSetFromString("").empty());
  EXPECT_EQ(IgnoreSetFromString("a, b"), (IgnoreSet{"a", " b"}));
  // The empty name is a real member of the set, so the sizes differ: "a," gives two names and not
  // one.
  EXPECT_EQ(IgnoreSetFromString("a,"), (IgnoreSet{"a", ""}));
}

class ReadSchemaFieldsTest : public ::testing::Test {
 protected:
  // Uses one fixed path, so each call replaces the document of the call before; read the file
  // before writing the next one.
  std::string write(const std::string& text) {
    std::string path = ::testing::TempDir() + "/schema_document_test.json";
    // The stream is a temporary that is closed at the end of this statement, so the text is in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(ReadSchemaFieldsTest, KeepsDocumentOrderAndLeavesOutIgnoredNames) {
  std::string path = write(
      R"({"fields":[{"name":"c","type":"STRING"},{"name":"a","type":"INTEGER"},)"
      R"({"name":"b","type":"BOOLEAN"}]})");
  // The ignored name stands in the middle, and c comes before b in the document, so sorting the
  // fields or cutting the list short would show.
  auto fields = ReadSchemaFields(path, IgnoreSetFromString("a"));
  ASSERT_TRUE(fields.ok()) << fields.error().Text();
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0].name, "c");
  EXPECT_EQ((*fields)[1].name, "b");
}

TEST_F(ReadSchemaFieldsTest, ReportsReadAndDecodeFailures) {
  auto missing = ReadSchemaFields("/nonexistent/s.json", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "could not read JSON schema file: open /nonexistent/s.json: no such file or directory");

  // The file opens and reads well here, so the prefix names decoding and not reading.
  auto bad = ReadSchemaFields(write(R"({"fields":[{"mode":"OPTIONAL"}]})"), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "could not decode JSON schema file: could not unmarshal mode \"OPTIONAL\"");

  // Deeper than any schema, and endless input: errors, not a crash or a
  // read that never ends.
  auto deep = ReadSchemaFields(write("{\"fields\":" + std::string(100000, '[')), {});
  // The text is also cut short, with 100000 brackets opened and none closed, so the depth limit
  // has to stop the decoder before it reaches the end of the input.
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "could not decode JSON schema file: invalid character '[' exceeded max depth");
  // This device opens normally and never reports an end. Only the size limit stops the read, which
  // is why the message says read and not open.
  auto endless = ReadSchemaFields("/dev/zero", {});
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().Text(),
            "could not read JSON schema file: read /dev/zero: file larger than the limit of 64 MiB");

  // An empty path fails on opening, and the message then has nothing between "open" and the colon.
  auto empty_path = ReadSchemaFields("", {});
  ASSERT_FALSE(empty_path.ok());
  EXPECT_EQ(empty_path.error().Text(),
            "could not read JSON schema file: open : no such file or directory");
}

}  // namespace
}  // namespace ostcli::schemafield
