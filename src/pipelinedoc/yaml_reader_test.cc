/*
 * These tests feed small YAML texts to ReadPipeline and check either the resulting Pipeline or the
 * exact error text. Texts that should succeed mostly go through mustRead, which reports a failure
 * and hands back an empty Pipeline so that the test can go on. The failing cases cover wrong
 * kinds, malformed YAML, runaway alias expansion and input without a document. The time stamp test
 * also writes the value back with ToYaml, so it depends on the writer as well.
 */
#include "pipelinedoc/yaml_reader.h"

#include <string>

#include <gtest/gtest.h>

#include "pipelinedoc/yaml_writer.h"

namespace ostcli::pipelinedoc {
namespace {

// EXPECT does not end the test, so a failed reading must still return something. The empty
// Pipeline avoids reading a value that is not there.
Pipeline mustRead(const std::string& text) {
  Result<Pipeline> p = ReadPipeline(text);
  EXPECT_TRUE(p.ok()) << p.error().Text();
  return p.ok() ? *p : Pipeline{};
}

// Unknown keys appear at three levels (the document, a step and a binding) and must all be skipped
// without an error. The unquoted yes checks the YAML 1.1 boolean words.
TEST(YamlReaderTest, ReadsTheDocumentModel) {
  Pipeline p = mustRead(R"(type: query
name: products
version: v2
title: Products
description: Search products
collectionDefault: yes
defaultVersion: false
unknown: {deep: [1, 2]}
preSteps:
- id: set-param-value
  title: Set language
  params:
    param: {bind: lang, description: d, defaultValue: en, evaluate: ignored}
  condition: '!lang'
  annotations: [a, "b"]
  future: ignored
postSteps:
- id: promotions
)");
  EXPECT_EQ(p.type, "query");
  EXPECT_EQ(p.name, "products");
  EXPECT_EQ(p.version, "v2");
  EXPECT_EQ(p.title, "Products");
  EXPECT_EQ(p.description, "Search products");
  EXPECT_TRUE(p.collection_default);
  EXPECT_FALSE(p.default_version);
  // ASSERT rather than EXPECT, because indexing the list below needs the element to exist.
  ASSERT_EQ(p.pre_steps.size(), 1u);
  const Step& s = p.pre_steps[0];
  EXPECT_EQ(s.id, "set-param-value");
  EXPECT_EQ(s.condition, "!lang");
  EXPECT_EQ(s.annotations, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.params.at("param"), (ParamBinding{"lang", "d", "en", "", "", ""}));
  ASSERT_EQ(p.post_steps.size(), 1u);
  EXPECT_EQ(p.post_steps[0].id, "promotions");
}

// The camel-case and kebab-case keys fill separate members. Neither overwrites the other, and a
// document with only "post-steps" leaves post_steps empty.
TEST(YamlReaderTest, BothStepListKeysAreKept) {
  Pipeline p = mustRead(R"(preSteps:
- id: camel
pre-steps:
- id: kebab
post-steps:
- id: kebab-post
)");
  ASSERT_EQ(p.pre_steps.size(), 1u);
  EXPECT_EQ(p.pre_steps[0].id, "camel");
  ASSERT_EQ(p.kebab_case_pre_steps.size(), 1u);
  EXPECT_EQ(p.kebab_case_pre_steps[0].id, "kebab");
  ASSERT_EQ(p.kebab_case_post_steps.size(), 1u);
  EXPECT_TRUE(p.post_steps.empty());
}

// Both spellings end up in the fifth member of ParamBinding. "both" shows that constant beats
// const, and "emptyNewer" that an empty constant does not.
TEST(YamlReaderTest, ConstantsGivenThreeWays) {
  Pipeline p = mustRead(R"(preSteps:
- id: s
  params:
    older: {const: x}
    newer: {constant: y}
    both: {bind: q, const: x, constant: y}
    emptyNewer: {const: x, constant: ""}
  consts:
    listed:
    - value: a
    - value: ""
    - {}
)");
  const ParamMap& params = p.pre_steps.at(0).params;
  EXPECT_EQ(params.at("older"), (ParamBinding{"", "", "", "", "x", ""}));
  EXPECT_EQ(params.at("newer"), (ParamBinding{"", "", "", "", "y", ""}));
  EXPECT_EQ(params.at("both"), (ParamBinding{"q", "", "", "", "y", ""}));
  EXPECT_EQ(params.at("emptyNewer"), (ParamBinding{"", "", "", "", "x", ""}));
  // The item {} has no value key and yet counts as a third, empty entry.
  EXPECT_EQ(p.pre_steps[0].consts.at("listed"),
            (std::vector<ConstValue>{{"a"}, {""}, {""}}));
}

// The members of q come from three different entries, and the second name, r, is ignored because
// bind is already filled. An empty list and a null both give an empty binding.
TEST(YamlReaderTest, LegacyListBinding) {
  Pipeline p = mustRead(R"(preSteps:
- id: s
  params:
    q:
    - name: q
    - name: r
      description: d
    - defaultValue: x
    empty: []
    nothing:
)");
  const ParamMap& params = p.pre_steps.at(0).params;
  EXPECT_EQ(params.at("q"), (ParamBinding{"q", "d", "x", "", "", ""}));
  EXPECT_EQ(params.at("empty"), ParamBinding{});
  EXPECT_EQ(params.at("nothing"), ParamBinding{});
}

// Each value is paired with the form it is written back in: trailing zeros of the fraction go
// (.500 becomes .5), an offset of -5 becomes -05:00, and a missing zone or time of day reads as
// UTC or midnight.
TEST(YamlReaderTest, CreateTimeForms) {
  struct {
    const char* value;
    const char* written;
  } cases[] = {
      {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {"2024-03-05T14:07:09.123456789+02:00", "2024-03-05T14:07:09.123456789+02:00"},
      {"2024-03-05T14:07:09.500Z", "2024-03-05T14:07:09.5Z"},
      {"2024-03-05 14:07:09", "2024-03-05T14:07:09Z"},
      {"2024-03-05 14:07:09.10 -5", "2024-03-05T14:07:09.1-05:00"},
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"\"2024-03-05T14:07:09.25Z\"", "2024-03-05T14:07:09.25Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Pipeline p = mustRead(std::string("createTime: ") + c.value + "\n");
    ASSERT_TRUE(p.create_time.has_value());
    // Comparing the whole output also checks that the writer leaves out every member that was not
    // set.
    EXPECT_EQ(ToYaml(p), std::string("createTime: ") + c.written + "\n");
  }
  EXPECT_FALSE(mustRead("createTime: ~\n").create_time.has_value());
}

// The third document is malformed on purpose: the reading succeeds only if parsing stops after the
// first.
TEST(YamlReaderTest, OnlyTheFirstDocumentIsRead) {
  Pipeline p = mustRead("name: first\n---\nname: second\n---\n[unclosed\n");
  EXPECT_EQ(p.name, "first");
  // A document with nothing in it is an empty pipeline, not an error.
  EXPECT_EQ(mustRead("---\n"), Pipeline{});
  EXPECT_EQ(mustRead("~\n"), Pipeline{});
}

TEST(YamlReaderTest, DuplicateKeysLastWins) {
  Pipeline p = mustRead("name: a\nname: b\n");
  EXPECT_EQ(p.name, "b");
}

// The texts are compared in full, so line numbers, tags and shortening are all fixed here. For a
// wrong kind inside a binding the line is that of the inner value (5), not that of the binding's
// key (4).
TEST(YamlReaderTest, Errors) {
  struct {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"plain scalar under params", "preSteps:\n- id: s\n  params:\n    q: q\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `q` into ParamBinding"},
      {"binding fitting neither form", "preSteps:\n- id: s\n  params:\n    q: [a]\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!seq into ParamBinding"},
      {"wrong kind inside a binding", "preSteps:\n- id: s\n  params:\n    q:\n      bind: [x]\n",
       "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!seq into string"},
      {"list for a text", "name: x\ntitle: [a, b]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"every mismatch listed", "title: {a: b}\npreSteps: step\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string\n"
       "  line 2: cannot unmarshal !!str `step` into []Step"},
      {"quoted boolean", "collectionDefault: \"true\"\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `true` into bool"},
      {"long value shortened", "defaultVersion: sometimes maybe\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `sometim...` into bool"},
      {"quoted time stamp not RFC 3339", "createTime: '2024-03-05 14:07:09'\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `2024-03...` into time.Time"},
      {"number as a document", "42\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `42` into Pipeline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Pipeline> p = ReadPipeline(c.text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Text(), c.want);
  }
}

// The aliases nest three deep, so the expanded size is the product 200 * 200 * 200. The text
// itself has about 3,560 bytes, which allows about 45,600 counted values, far below that product.
TEST(YamlReaderTest, AliasExpansionIsBounded) {
  // A few kilobytes that would expand to 200 steps of 200 bindings, each a
  // legacy list of 200 entries: eight million values.
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + item;
    return out;
  };
  // Each anchor is defined under a key the model does not know. Those keys are skipped, so
  // decoding work arises only where preSteps refers to the anchors.
  std::string text = "e: &e {name: x}\nb: &b [" + repeat("*e", 200) + "]\np: &p {";
  for (int i = 0; i < 200; ++i) text += (i ? ", k" : "k") + std::to_string(i) + ": *b";
  text += "}\ns: &s {id: s, params: *p}\npreSteps: [" + repeat("*s", 200) + "]\n";
  Result<Pipeline> p = ReadPipeline(text);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "yaml: document contains excessive aliasing");
  // Modest sharing stays allowed.
  Result<Pipeline> shared = ReadPipeline("s: &s {id: x}\npreSteps: [*s, *s]\n");
  ASSERT_TRUE(shared.ok()) << shared.error().Text();
  EXPECT_EQ(shared->pre_steps.size(), 2u);
}

TEST(YamlReaderTest, MalformedYamlGivesTheLineUsersCount) {
  Result<Pipeline> p = ReadPipeline("name: a\ntitle: b\n  bad: [\n");
  ASSERT_FALSE(p.ok());
  // Only the beginning is compared, since the rest of the message is yaml-cpp's own wording.
  EXPECT_EQ(p.error().Text().rfind("yaml: line 3: ", 0), 0u) << p.error().Text();
}

// Blank lines and comments do not make a document. This differs from "---", which starts an empty
// one and reads as an empty Pipeline.
TEST(YamlReaderTest, EmptyStreamIsEndOfInput) {
  for (const char* text : {"", "\n\n", "# only a comment\n"}) {
    Result<Pipeline> p = ReadPipeline(text);
    ASSERT_FALSE(p.ok()) << text;
    EXPECT_TRUE(p.error().Is(ErrNoDocument()));
    // As the experiment command reports it.
    EXPECT_EQ(Error::Wrap("could not decode pipeline", p.error()).Text(),
              "could not decode pipeline: EOF");
  }
}

}  // namespace
}  // namespace ostcli::pipelinedoc
