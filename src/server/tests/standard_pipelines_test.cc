// The standard pipelines that `schema generate-pipelines` writes are
// accepted by the server's catalogue, and the standard record pipeline
// stores records as its steps promise.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/field.h"
#include "client/pipeline.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "pipelinedoc/service_form.h"
#include "pipelinedoc/standard_pipelines.h"
#include "server/tests/harness.h"

namespace ostcli::server {
namespace {

namespace pl = ::ostrel::pipeline::v2;
using client::LocalValue;

using testing::field;

// Sends one pipeline to the admin service and hands back the gRPC status. If the call's context
// cannot be set up, that error comes back as INTERNAL, so the caller has a single status to check.
grpc::Status create(const client::Client& c, pl::Pipeline p) {
  pl::CreatePipelineRequest req;
  *req.mutable_pipeline() = std::move(p);
  pl::CreatePipelineResponse resp;
  grpc::ClientContext call;
  if (Status st = c.NewContext({}).ApplyTo(&call); !st.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  return pl::PipelineAdmin::NewStub(c.ClientConn())->CreatePipeline(&call, req, &resp);
}

TEST(StandardPipelines, AreAcceptedAndRun) {
  auto server = testing::StartServer();
  auto c = testing::Connect(server->address(), "proj", "standard");
  const std::vector<schemafield::Field> schema = {
      field("sku", "STRING", schemafield::Mode::kUnique), field("title", "STRING"),
      field("created", "TIMESTAMP"), field("tags", "STRING", schemafield::Mode::kNullable, true), field("price", "DOUBLE")};
  // The pipelines and the record below name these fields, so a field that cannot be created ends
  // the test at once.
  for (const auto& f : schema) ASSERT_TRUE(c->Schema().CreateField({}, f).ok()) << f.name;

  pipelinedoc::StandardRecord record{schema, {"title", "tags"}, {"title"}, true, "en"};
  pipelinedoc::StandardQuery query{"standard", {"title", "tags"}, {"title"}, "en"};
  pipelinedoc::StandardAutocomplete autocomplete{{"title"}, "en"};
  struct Case {
    const char* name;
    pipelinedoc::Pipeline doc;
    pl::Type type;
  };
  const Case cases[] = {
      {"record", record.Pipeline(), pl::RECORD_PIPELINE},
      {"query", query.Pipeline(), pl::QUERY_PIPELINE},
      {"autocomplete", autocomplete.Pipeline(), pl::QUERY_PIPELINE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The type, name and version are set after the conversion. The name matters later: the record
    // is written through the pipeline created here as "record".
    pl::Pipeline p = pipelinedoc::ToV2(k.doc);
    p.mutable_pipeline()->set_type(k.type);
    p.mutable_pipeline()->mutable_identifier()->set_name(k.name);
    p.mutable_pipeline()->mutable_identifier()->set_version("v1");
    grpc::Status st = create(*c, p);
    // EXPECT rather than ASSERT, so one refused pipeline does not hide the result of the others.
    EXPECT_TRUE(st.ok()) << st.error_message();
  }

  // The values go in as plain text and are checked in their stored form: the seconds 1700000000
  // come back as 2023-11-14T22:13:20Z, and the single text "sale" comes back as a list of one.
  auto out = c->Pipeline("record", "").ReplaceRecord(
      {}, {}, client::NewKey("sku", LocalValue::Text("P1")),
      {{"title", LocalValue::Text("Trail Shoe")},
       {"created", LocalValue::Text("1700000000")},
       {"tags", LocalValue::Text("sale")},
       {"price", LocalValue::Text("12.5")},
       {"warehouse", LocalValue::Text("not in the schema")}});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // The output matches the language given to StandardRecord above.
  EXPECT_EQ(out->outputs.at("lang"), "en");
  auto got = c->GetRecord({}, client::NewKey("sku", LocalValue::Text("P1")));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("created").text(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(got->at("tags").text_list(), std::vector<std::string>{"sale"});
  EXPECT_EQ(got->count("warehouse"), 0u);  // allow-fields: the schema's fields only
  // The record was sent without an `_id`, so finding one shows that it was added on the way in.
  EXPECT_EQ(got->count("_id"), 1u);
}

}  // namespace
}  // namespace ostcli::server
