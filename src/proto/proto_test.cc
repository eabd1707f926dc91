// The generated protocol code: wire numbers that differ from declaration
// order, unknown fields, and method paths of the ostrel.int.* packages
// (whose C++ namespace is renamed).

#include <string>

#include <gtest/gtest.h>

#include "ostrel/engine/v2/record.pb.h"
#include "ostrel/int/engine/query/v2/query.grpc.pb.h"
#include "ostrel/int/pipeline/v2/experiment.grpc.pb.h"
#include "ostrel/pipeline/v2/admin.pb.h"
#include "ostrel/pipeline/v2/documentation.pb.h"
#include "ostrel/pipeline/v2/query.pb.h"

namespace {

// Wire bytes written by hand: tag = number << 3 | wire type, one byte for
// numbers below 16.
std::string LengthDelimited(int number, const std::string& payload) {
  std::string out;
  out += static_cast<char>(number << 3 | 2);
  out += static_cast<char>(payload.size());
  out += payload;
  return out;
}

TEST(ProtoTest, StepLongDescriptionAndUnknownFields) {
  std::string wire = LengthDelimited(3, "tpl") +          // identifier
                     LengthDelimited(12, "long text") +   // long_description
                     LengthDelimited(5, "short") +        // description
                     LengthDelimited(14, "from a newer service") +
                     std::string("\xa8\x06\x07", 3);      // field 101, varint 7
  ostrel::pipeline::v2::Step step;
  ASSERT_TRUE(step.ParseFromString(wire));
  EXPECT_EQ(step.identifier(), "tpl");
  EXPECT_EQ(step.long_description(), "long text");
  EXPECT_EQ(step.description(), "short");
  // Unknown fields are kept, so re-encoding loses nothing.
  std::string again;
  ASSERT_TRUE(step.SerializeToString(&again));
  ostrel::pipeline::v2::Step reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(again));
  EXPECT_EQ(reparsed.long_description(), "long text");
  EXPECT_NE(again.find("from a newer service"), std::string::npos);

  EXPECT_EQ(ostrel::pipeline::v2::Step::kLongDescriptionFieldNumber, 12);
  EXPECT_EQ(ostrel::pipeline::v2::QueryResults::kNeuralReadsFieldNumber, 7);
}

TEST(ProtoTest, ManagementFieldsOfSearchResponseAreSkipped) {
  // redirects (5) and active_promotions (9) are not modelled: a response
  // carrying them still decodes.
  std::string wire = LengthDelimited(5, LengthDelimited(1, "k")) +
                     LengthDelimited(9, LengthDelimited(1, "promo")) +
                     LengthDelimited(4, LengthDelimited(1, LengthDelimited(1, "tok")));
  ostrel::pipeline::v2::SearchResponse resp;
  ASSERT_TRUE(resp.ParseFromString(wire));
  ASSERT_EQ(resp.tokens_size(), 1);
  EXPECT_EQ(resp.tokens(0).click().token(), "tok");
}

TEST(ProtoTest, DeletePipelineRequestCarriesTypeBesideIdentifier) {
  ostrel::pipeline::v2::DeletePipelineRequest req;
  req.set_type(ostrel::pipeline::v2::RECORD_PIPELINE);
  req.mutable_pipeline()->set_name("n");
  std::string wire;
  ASSERT_TRUE(req.SerializeToString(&wire));
  EXPECT_EQ(wire, std::string("\x08\x02", 2) + LengthDelimited(2, LengthDelimited(1, "n")));
}

TEST(ProtoTest, MethodPathsKeepTheirPackages) {
  EXPECT_EQ(ostrel::int_::pipeline::v2::SearchRequest::descriptor()->full_name(),
            "ostrel.int.pipeline.v2.SearchRequest");
  EXPECT_EQ(ostrel::int_::pipeline::v2::Experiment::service_full_name(),
            std::string("ostrel.int.pipeline.v2.Experiment"));
  EXPECT_EQ(ostrel::int_::engine::query::v2::Query::service_full_name(),
            std::string("ostrel.int.engine.query.v2.Query"));
}

}  // namespace
