/*
 * Exercises Pipeline::Legacy() from two sides. The first test goes from YAML text to legacy YAML
 * text and compares the whole output; the second builds its step in code, because the reader
 * leaves const_value empty and could not produce a binding with both constant keys.
 */
#include "pipelinedoc/document.h"

#include <gtest/gtest.h>

#include "pipelinedoc/yaml_reader.h"
#include "pipelinedoc/yaml_writer.h"

namespace ostcli::pipelinedoc {
namespace {

TEST(LegacyTest, JoinsStepListsAndMovesConstants) {
  Result<Pipeline> p = ReadPipeline(R"(type: query
name: pl
version: v
title: t
description: d
createTime: 2024-03-05T14:07:09Z
collectionDefault: true
preSteps:
- id: camel
  params:
    lang: {bind: lang, constant: en}
    q: {bind: q, description: text, defaultValue: "*"}
    none: {}
  consts:
    lang: [{value: de}]
    keep: [{value: a}, {value: b}]
  condition: x
  annotations: [note]
pre-steps:
- id: kebab
postSteps:
- id: post
)");
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // The constant of lang takes it out of params although it also has a bind, and its en replaces
  // the de from consts. The parameter none has no constant, so it stays as a list with one empty
  // entry.
  EXPECT_EQ(ToYaml(p->Legacy()), R"(type: query
name: pl
version: v
title: t
description: d
pre-steps:
- id: camel
  params:
    none:
    - {}
    q:
    - name: q
      description: text
      defaultValue: '*'
  consts:
    keep:
    - value: a
    - value: b
    lang:
    - value: en
  condition: x
  annotations:
  - note
- id: kebab
post-steps:
- id: post
)");
}

TEST(LegacyTest, OlderConstKeyWinsOverConstant) {
  Step s;
  s.id = "x";
  s.params["p"] = ParamBinding{"", "", "", "old", "new", ""};
  Pipeline p;
  p.kebab_case_post_steps = {s};
  p.post_steps = {Step{"first", "", "", {}, {}, "", {}}};
  LegacyPipeline l = p.Legacy();
  ASSERT_EQ(l.post_steps.size(), 2u);
  EXPECT_EQ(l.post_steps[0].id, "first");
  // Only "old" is kept; ToV2Step would send both values for the same binding.
  EXPECT_EQ(l.post_steps[1].consts.at("p"), (std::vector<ConstValue>{{"old"}}));
  EXPECT_TRUE(l.post_steps[1].params.empty());
}

}  // namespace
}  // namespace ostcli::pipelinedoc
