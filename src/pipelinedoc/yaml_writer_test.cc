/*
 * Checks the exact text that documents are written as, and that the reader turns this text back
 * into an equal document. fullDocument supplies a densely filled pipeline for both the layout test
 * and the round trip; the other tests build small documents for empty members, streams and texts
 * that are hard to quote.
 */
#include "pipelinedoc/yaml_writer.h"

#include <string>

#include <gtest/gtest.h>

#include "pipelinedoc/yaml_reader.h"

namespace ostcli::pipelinedoc {
namespace {

Pipeline fullDocument() {
  Pipeline p;
  p.type = "query";
  p.name = "products";
  p.version = "1";
  p.title = "Products: search";
  p.description = "Two lines\nof description";
  // 1709647629 seconds is 2024-03-05 14:07:09 UTC; the 120000000 nanoseconds are written as ".12",
  // without trailing zeros.
  p.create_time = Timestamp{1709647629, 120000000, 0};
  p.collection_default = true;
  p.default_version = true;
  Step s;
  s.id = "";
  s.params["field10"].bind = "f10";
  s.params["field9"].constant = "true";
  s.params["field9"].evaluate = "x > 1";
  // The subscript alone inserts a binding with nothing set, which must come out as "{}".
  s.params["empty"];
  s.params["older"].const_value = "5";
  s.consts["list"] = {{"a"}, {""}};
  s.consts["none"] = {};
  s.condition = "q != ''";
  s.annotations = {"first", "- second"};
  p.pre_steps.push_back(s);
  Step t;
  t.id = "promotions";
  p.kebab_case_post_steps.push_back(t);
  return p;
}

TEST(YamlWriterTest, WritesEveryMemberInOrder) {
  // field10 was inserted before field9 but is written after it, because the digit runs compare as
  // 9 and 10.
  EXPECT_EQ(ToYaml(fullDocument()), R"(type: query
name: products
version: "1"
title: 'Products: search'
description: |-
  Two lines
  of description
createTime: 2024-03-05T14:07:09.12Z
collectionDefault: true
defaultVersion: true
preSteps:
- id: ""
  params:
    empty: {}
    field9:
      constant: "true"
      evaluate: x > 1
    field10:
      bind: f10
    older:
      const: "5"
  consts:
    list:
    - value: a
    - value: ""
    none: []
  condition: q != ''
  annotations:
  - first
  - '- second'
post-steps:
- id: promotions
)");
}

TEST(YamlWriterTest, EmptyMembersAreLeftOut) {
  EXPECT_EQ(ToYaml(Pipeline{}), "{}\n");
  Pipeline p;
  p.type = "record";
  p.pre_steps.push_back(Step{});
  EXPECT_EQ(ToYaml(p), "type: record\npreSteps:\n- id: \"\"\n");
}

TEST(YamlWriterTest, StreamSeparatesDocuments) {
  Pipeline a, b;
  a.name = "a";
  b.name = "b";
  YamlWriter w;
  w.Write(a);
  EXPECT_EQ(w.Take(), "name: a\n");
  w.Write(b);
  w.Write(Pipeline{});
  // Take has emptied the buffer, yet "b" still gets its separator. An empty document follows "---"
  // on the same line.
  EXPECT_EQ(w.Take(), "---\nname: b\n--- {}\n");
}

TEST(YamlWriterTest, ReadBackGivesTheSameDocument) {
  Pipeline p = fullDocument();
  Result<Pipeline> back = ReadPipeline(ToYaml(p));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // Reading moves `const` into `constant` and drops `evaluate`.
  p.pre_steps[0].params["older"] = ParamBinding{"", "", "", "", "5", ""};
  // The expected document is adjusted to what the reader yields. Writing it once more must then
  // give the same text, so a second round trip changes nothing.
  p.pre_steps[0].params["field9"].evaluate.clear();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(ToYaml(*back), ToYaml(p));
}

TEST(YamlWriterTest, AwkwardTextsSurviveTheRoundTrip) {
  // The two explicit lengths count the bytes of the literal; without one, the text with the NUL
  // would end after "nul". The long binary text has 60 + 1 + 9 = 70 bytes, which makes 96 base64
  // characters.
  const std::string texts[] = {
      "", "true", "n", "~", "12:30", "0.5000", "!lang", "a: b", "#x", " lead", "trail ",
      "multi\nline", "multi\nline\n\n", "\n", " lead\nx", "trail \nx", "tab\tin",
      "emoji \U0001F600", "caf\u00e9", "ls\u2028x", "cr\r\nlf", "'q'", "\"dq\"", "back\\slash",
      std::string("nul\0x", 5), std::string("bad\xff utf8", 9),
      // Not UTF-8 and long enough for a binary text of several lines: as a
      // parameter name it is an explicit key (found by fuzz/pipeline_yaml_fuzz.cc).
      std::string(60, '\xc8') + "\x01threshold",
      "a very long description that keeps going well past the eighty column limit of the "
      "writer so that it folds",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    Pipeline p;
    p.description = t;
    // The added "x" gives a second variant that is never empty and in which a trailing blank or
    // break moves inside the text.
    p.name = t + "x";
    Step s;
    s.id = t;
    // The same text serves as map key, value and list item, since each place has its own rules for
    // style.
    s.params[t].bind = t;
    s.annotations = {t};
    p.pre_steps.push_back(s);
    Result<Pipeline> back = ReadPipeline(ToYaml(p));
    ASSERT_TRUE(back.ok()) << back.error().Text() << "\n" << ToYaml(p);
    EXPECT_EQ(*back, p) << ToYaml(p);
  }
}

}  // namespace
}  // namespace ostcli::pipelinedoc
