/*
 * Tests the conversion between documents and service messages in each direction and then as a
 * round trip. Most tests build a document or message in code, convert it and check single fields,
 * while the failure cases compare the full error text. The last test goes furthest: it builds the
 * standard pipelines, writes their legacy YAML, reads that back and compares the resulting
 * messages. The tests share no state beyond a small helper that makes a step with only an id.
 */
#include "pipelinedoc/service_form.h"

#include <string>

#include <gtest/gtest.h>

#include "google/protobuf/util/message_differencer.h"
#include "ostrel/pipeline/v2/admin.pb.h"
#include "pipelinedoc/standard_pipelines.h"
#include "pipelinedoc/yaml_reader.h"
#include "pipelinedoc/yaml_writer.h"

namespace ostcli::pipelinedoc {
namespace {

namespace pb = ::ostrel::pipeline::v2;

// A bare id is enough to tell which list a step came from.
Step namedStep(std::string id) {
  Step s;
  s.id = std::move(id);
  return s;
}

// The capitalised "Query" shows that the match is case-sensitive; an unknown type is not an error
// but becomes the unspecified value.
TEST(ToV2Test, TypeIsMatchedExactly) {
  struct {
    const char* type;
    pb::Type want;
  } cases[] = {{"query", pb::QUERY_PIPELINE},
               {"record", pb::RECORD_PIPELINE},
               {"Query", pb::TYPE_UNSPECIFIED},
               {"", pb::TYPE_UNSPECIFIED}};
  for (const auto& c : cases) {
    Pipeline doc;
    doc.type = c.type;
    EXPECT_EQ(ToV2(doc).pipeline().type(), c.want) << c.type;
  }
}

TEST(ToV2Test, ChoosesStepLists) {
  struct {
    const char* name;
    // One list for each of the four document members, in the order the rows below fill them.
    std::vector<Step> pre, kebab_pre, post, kebab_post;
    std::vector<std::pair<pb::StepType, std::string>> want;  // group type, first step id
  } cases[] = {
      {"no steps", {}, {}, {}, {}, {}},
      {"hyphenated list wins", {namedStep("camel")}, {namedStep("kebab")}, {}, {},
       {{pb::PRE_STEP, "kebab"}}},
      {"camel-case list when the other is empty", {namedStep("camel")}, {}, {}, {},
       {{pb::PRE_STEP, "camel"}}},
      {"only post-steps", {}, {}, {}, {namedStep("post")}, {{pb::POST_STEP, "post"}}},
      {"pre group first", {}, {}, {namedStep("post")}, {namedStep("pre")},
       {{pb::POST_STEP, "pre"}}},
      {"both kinds", {namedStep("a")}, {}, {namedStep("b")}, {},
       {{pb::PRE_STEP, "a"}, {pb::POST_STEP, "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline doc;
    doc.pre_steps = c.pre;
    doc.kebab_case_pre_steps = c.kebab_pre;
    doc.post_steps = c.post;
    doc.kebab_case_post_steps = c.kebab_post;
    pb::Pipeline msg = ToV2(doc);
    // Checked with ASSERT because the loop indexes the groups; a wrong count would otherwise read
    // past the end.
    ASSERT_EQ(msg.steps_size(), static_cast<int>(c.want.size()));
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(msg.steps(i).step_type(), c.want[i].first);
      // Each row puts a single step in a list, so a size of 1 also proves that the camel-case and
      // hyphenated lists were not joined.
      ASSERT_EQ(msg.steps(i).steps_size(), 1);
      EXPECT_EQ(msg.steps(i).steps(0).identifier(), c.want[i].second);
    }
  }
}

TEST(ToV2Test, StepEntries) {
  Step s;
  s.id = "index-spelling";
  s.title = "Spelling";
  s.description = "d";
  s.condition = "q != ''";
  s.annotations = {"a", "b"};
  // The sixth member is evaluate, which has no counterpart among the three entries expected for
  // "text" below.
  s.params["text"] = ParamBinding{"q", "the query", "*", "", "", "ignored"};
  // With only constants set, "model" must appear among the constants and not among the parameters.
  s.params["model"] = ParamBinding{"", "", "", "old", "new", ""};
  s.params["weights"] = ParamBinding{"", "", "", "", "from binding", ""};
  // An empty binding must leave no entry in either map, which the size checks below confirm.
  s.params["nothing"] = ParamBinding{};
  s.consts["fields"] = {{"a"}, {""}, {"b"}};
  // Here the last list item is empty, so the value before it must win, and it must also displace
  // "from binding".
  s.consts["weights"] = {{"from consts"}, {""}};
  // A list with nothing but empty values must not create a constant entry.
  s.consts["blank"] = {{""}};
  pb::StepConfig c = ToV2Step(s);
  EXPECT_EQ(c.identifier(), "index-spelling");
  EXPECT_EQ(c.title(), "Spelling");
  EXPECT_EQ(c.description(), "d");
  EXPECT_EQ(c.condition(), "q != ''");
  ASSERT_EQ(c.annotations_size(), 2);
  EXPECT_EQ(c.annotations(1), "b");

  // Of the four bindings, only "text" has a bind, description or default value.
  ASSERT_EQ(c.parameter_configs().size(), 1u);
  const auto& text = c.parameter_configs().at("text");
  ASSERT_EQ(text.configs_size(), 3);
  EXPECT_EQ(text.configs(0).set_name(), "q");
  EXPECT_EQ(text.configs(1).set_description(), "the query");
  EXPECT_EQ(text.configs(2).set_default_value(), "*");

  // Uses at(), so a missing name throws and fails the test instead of giving an empty list.
  auto values = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& v : c.constant_configs().at(name).configs()) out.push_back(v.set_value());
    return out;
  };
  // These are model, weights and fields; nothing and blank are absent.
  EXPECT_EQ(c.constant_configs().size(), 3u);
  EXPECT_EQ(values("model"), (std::vector<std::string>{"old", "new"}));
  // The last non-empty value of a consts list, replacing a binding's value.
  EXPECT_EQ(values("fields"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(values("weights"), (std::vector<std::string>{"from consts"}));
}

TEST(ToV2Test, PipelineMembers) {
  Pipeline doc;
  doc.name = "n";
  doc.version = "v";
  doc.title = "never sent";
  doc.description = "d";
  doc.collection_default = true;
  pb::Pipeline msg = ToV2(doc);
  EXPECT_EQ(msg.pipeline().identifier().name(), "n");
  EXPECT_EQ(msg.pipeline().identifier().version(), "v");
  EXPECT_EQ(msg.description(), "d");
  // The message does have a title field, so this shows that the document's title is left out
  // rather than having no place to go.
  EXPECT_EQ(msg.title(), "");
  EXPECT_FALSE(msg.has_create_time());
  // The third number is the zone offset, two hours here. The message carries only seconds and
  // nanos, so the instant is the same and the offset is dropped.
  doc.create_time = Timestamp{1709647629, 5, 7200};
  msg = ToV2(doc);
  ASSERT_TRUE(msg.has_create_time());
  EXPECT_EQ(msg.create_time().seconds(), 1709647629);
  EXPECT_EQ(msg.create_time().nanos(), 5);
}

TEST(FromV2Test, FoldsEntriesIntoBindings) {
  pb::StepConfig c;
  c.set_identifier("s");
  c.set_title("t");
  auto& q = (*c.mutable_parameter_configs())["q"];
  q.add_configs()->set_set_name("q");
  q.add_configs()->set_set_description("text");
  auto& r = (*c.mutable_parameter_configs())["r"];
  // "r" has two names in sequence to show that the later entry overrides the earlier one, while
  // the default value after them is added to the same binding.
  r.add_configs()->set_set_name("first");
  r.add_configs();  // carries nothing: changes nothing
  r.add_configs()->set_set_name("second");
  r.add_configs()->set_set_default_value("dv");
  auto& rc = (*c.mutable_constant_configs())["r"];
  rc.add_configs()->set_set_value("x");
  // Both values are valid entries, but a binding has room for one, so "y" replaces "x".
  rc.add_configs()->set_set_value("y");
  (*c.mutable_constant_configs())["empty"].add_configs();
  Step s = FromV2Step(c);
  EXPECT_EQ(s.id, "s");
  EXPECT_EQ(s.title, "t");
  // Constants come back inside params, so the consts map stays empty.
  EXPECT_TRUE(s.consts.empty());
  EXPECT_EQ(s.params.at("q"), (ParamBinding{"q", "text", "", "", "", ""}));
  // Parameter and constant entries for "r" meet in one binding: the second name, the default value
  // and the last constant.
  EXPECT_EQ(s.params.at("r"), (ParamBinding{"second", "", "dv", "", "y", ""}));
  // A name whose only constant entry carries no value is still kept, as an empty binding.
  EXPECT_EQ(s.params.at("empty"), ParamBinding{});
}

TEST(FromV2Test, PipelineMembersAndGroups) {
  pb::Pipeline msg;
  msg.mutable_pipeline()->set_type(pb::RECORD_PIPELINE);
  msg.mutable_pipeline()->mutable_identifier()->set_name("n");
  msg.mutable_pipeline()->mutable_identifier()->set_version("v");
  // Set so that the check for an empty document title below proves the service title is ignored.
  msg.set_title("service title");
  msg.set_description("d");
  msg.mutable_create_time()->set_seconds(1709647629);
  msg.mutable_create_time()->set_nanos(250000000);
  // The groups alternate between post and pre, so the lists come out right only if each group is
  // appended to its own list in message order.
  for (auto [type, id] : {std::pair{pb::POST_STEP, "p1"}, {pb::PRE_STEP, "a"},
                          {pb::POST_STEP, "p2"}, {pb::PRE_STEP, "b"}}) {
    auto* g = msg.add_steps();
    g->set_step_type(type);
    g->add_steps()->set_identifier(id);
  }
  Result<Pipeline> doc = FromV2(&msg);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(doc->type, "record");
  EXPECT_EQ(doc->name, "n");
  EXPECT_EQ(doc->version, "v");
  EXPECT_EQ(doc->title, "");
  EXPECT_EQ(doc->description, "d");
  EXPECT_EQ(doc->create_time, (Timestamp{1709647629, 250000000, 0}));
  ASSERT_EQ(doc->pre_steps.size(), 2u);
  // Checking the second element covers both the order and the joining of two groups of the same
  // type.
  EXPECT_EQ(doc->pre_steps[1].id, "b");
  ASSERT_EQ(doc->post_steps.size(), 2u);
  EXPECT_EQ(doc->post_steps[1].id, "p2");
  EXPECT_TRUE(doc->kebab_case_pre_steps.empty());

  // Null is a valid input that gives a default document, not an error.
  Result<Pipeline> none = FromV2(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, Pipeline{});
}

TEST(FromV2Test, Failures) {
  struct {
    const char* name;
    // A plain int, so that a row can hold 7, a number without an enum name.
    int step_type;
    int64_t seconds;
    int32_t nanos;
    const char* want;
  } cases[] = {
      {"unspecified step type", pb::STEP_TYPE_UNSPECIFIED, 0, 0,
       "could not convert v2 steps: unknown step type: STEP_TYPE_UNSPECIFIED"},
      {"step type without a name", 7, 0, 0, "could not convert v2 steps: unknown step type: 7"},
      {"before year 1", pb::PRE_STEP, -62135596801, 0,
       "could not parse create time: proto: timestamp (seconds:-62135596801) before 0001-01-01"},
      {"year 10000", pb::PRE_STEP, 253402300800, 0,
       "could not parse create time: proto: timestamp (seconds:253402300800) after 9999-12-31"},
      {"negative nanos", pb::PRE_STEP, 5, -1,
       "could not parse create time: proto: timestamp (seconds:5 nanos:-1) has out-of-range "
       "nanos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::Pipeline msg;
    // Every row has one group and one time, with only one of them wrong. The timestamp rows use
    // PRE_STEP because steps are converted first and a bad type would hide the timestamp error.
    msg.add_steps()->set_step_type(static_cast<pb::StepType>(c.step_type));
    msg.mutable_create_time()->set_seconds(c.seconds);
    msg.mutable_create_time()->set_nanos(c.nanos);
    Result<Pipeline> doc = FromV2(&msg);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Text(), c.want);
  }
  // The extremes of the valid range are accepted.
  for (int64_t seconds : {int64_t{-62135596800}, int64_t{253402300799}}) {
    pb::Pipeline msg;
    msg.mutable_create_time()->set_seconds(seconds);
    // The largest valid nanos are used at both ends, so the last accepted instant is one
    // nanosecond before the year 10000.
    msg.mutable_create_time()->set_nanos(999999999);
    EXPECT_TRUE(FromV2(&msg).ok()) << seconds;
  }
}

// What a trip to the service and back keeps: everything but the title,
// the two flags, `evaluate`, the zone, the split between the two list keys
// and between params and consts.
TEST(ServiceFormTest, RoundTripKeepsWhatTheServiceStores) {
  Pipeline doc;
  doc.type = "query";
  doc.name = "n";
  doc.version = "v";
  doc.title = "lost";
  doc.description = "d";
  doc.create_time = Timestamp{1709647629, 1, 3600};
  doc.collection_default = true;
  doc.default_version = true;
  Step s;
  s.id = "s";
  s.title = "t";
  s.description = "sd";
  s.condition = "c";
  s.annotations = {"x"};
  // Only evaluate is lost from this binding; the bind, description and default value must all
  // return.
  s.params["full"] = ParamBinding{"q", "desc", "dv", "", "", "lost"};
  // Both constants are sent, old then new, and reading keeps the last.
  s.params["both"] = ParamBinding{"", "", "", "old", "new", ""};
  s.params["mixed"] = ParamBinding{"m", "", "", "", "k", ""};
  // The trailing empty value is skipped, so "b" is the one that travels.
  s.consts["list"] = {{"a"}, {""}, {"b"}, {""}};
  // The pre-steps start in the hyphenated list and the post-steps in the camel-case list; both
  // must return in the camel-case members.
  doc.kebab_case_pre_steps = {s};
  doc.post_steps = {namedStep("post")};

  pb::Pipeline msg = ToV2(doc);
  Result<Pipeline> back = FromV2(&msg);
  ASSERT_TRUE(back.ok()) << back.error().Text();

  Pipeline want;
  want.type = "query";
  want.name = "n";
  want.version = "v";
  want.description = "d";
  want.create_time = Timestamp{1709647629, 1, 0};
  // Starts from the original step, so the lines that follow are exactly the differences the trip
  // makes.
  Step ws = s;
  ws.consts.clear();
  ws.params["full"].evaluate.clear();
  ws.params["both"] = ParamBinding{"", "", "", "", "new", ""};
  // The consts list returns as a binding in params, with its last non-empty value as the constant.
  ws.params["list"] = ParamBinding{"", "", "", "", "b", ""};
  want.pre_steps = {ws};
  want.post_steps = {namedStep("post")};
  EXPECT_EQ(*back, want);
}

// The legacy form written out and read back sends the same message as the
// document it came from: bindings return from their lists, constants from
// consts.
TEST(ServiceFormTest, LegacyFormSendsTheSameMessage) {
  StandardRecord r;
  r.schema_fields = {{"created", "", "TIMESTAMP", {}, false, {}},
                     {"tags", "", "STRING", {}, true, {}}};
  r.searchable_fields = {"title", "brand"};
  r.query_training_fields = {"title"};
  r.allow_fields = true;
  r.language_code = "en";
  StandardQuery q;
  q.synonym_model_name = "products";
  q.searchable_fields = {"title", "brand"};
  q.spelling_phrase_fields = {"title"};
  q.language_code = "en";
  StandardAutocomplete a;
  a.phrase_fields = {"title"};
  // The loop takes each document by value because the body changes it.
  for (Pipeline doc : {r.Pipeline(), q.Pipeline(), a.Pipeline()}) {
    SCOPED_TRACE(doc.type + " " + doc.name);
    doc.name = "n";
    doc.version = "v";
    doc.description = "d";
    // Adds a binding with a bind, a description and a default value together. Index 0 exists in
    // all three pipelines: the record and query ones start with the language step, and the
    // autocomplete one always has its autocomplete step.
    doc.pre_steps[0].params["described"] = ParamBinding{"x", "about x", "1", "", "", ""};
    Result<Pipeline> legacy = ReadPipeline(ToYaml(doc.Legacy()));
    ASSERT_TRUE(legacy.ok()) << legacy.error().Text();
    // The legacy form writes `pre-steps`, so after reading the steps sit in the hyphenated list,
    // and ToV2 picks them from there.
    EXPECT_TRUE(legacy->pre_steps.empty());
    EXPECT_FALSE(legacy->kebab_case_pre_steps.empty());
    // Equality depends on no binding here having both `const` and `constant`: the legacy form
    // keeps one of them, while ToV2Step sends both.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ToV2(*legacy), ToV2(doc)))
        << ToV2(*legacy).DebugString() << "\n" << ToV2(doc).DebugString();
  }
}

}  // namespace
}  // namespace ostcli::pipelinedoc
