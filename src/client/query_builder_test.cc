/*
 * Checks how field filters are parsed, compared and converted, and how a Request becomes the
 * engine message or its JSON text. Small stand-alone boosts and a failing sort play the part of
 * the types that callers supply, so both the filled message and the passing on of errors can be
 * seen. The cases work on messages in memory and send nothing.
 */
#include "client/query_builder.h"

#include <cmath>

#include <gtest/gtest.h>

#include "google/protobuf/util/message_differencer.h"

// This test reads the fields the protocol marks deprecated on purpose: it
// checks what the request carries in them (the threshold) and that the
// retired ones stay empty.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostcli::client {
namespace {

// Parsing accepts any tail, known operator or not: "a=!" gives "=!" here and is refused later, in
// the conversion test. The tab case shows that a tab does not belong to the tail, so it stays in
// the field name.
TEST(FieldFilterTest, Parsing) {
  struct Case {
    std::string in, field, op;
  } cases[] = {
      {"price >= ", "price", ">="},
      {"name~", "name", "~"},
      {"title", "title", ""},
      {"a=!", "a", "=!"},
      {"a != ", "a", "!="},
      {"path$", "path", "$"},
      {"path ^", "path", "^"},
      // Only the operator characters and blanks form the tail.
      {"x\t<", "x\t", "<"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto f = FieldFilter(c.in, LocalValue::Text("v"));
    EXPECT_EQ(f->Field(), c.field);
    EXPECT_EQ(f->Op(), c.op);
  }
}

// The first table covers every operator the filter can send, the second the ways conversion fails.
TEST(FieldFilterTest, Conversion) {
  using Op = querypb::Filter::Field::Operator;
  struct Case {
    std::string op;
    Op want;
  } ops[] = {
      {"=", querypb::Filter::Field::EQUAL_TO},
      {"!=", querypb::Filter::Field::NOT_EQUAL_TO},
      {">", querypb::Filter::Field::GREATER_THAN},
      {">=", querypb::Filter::Field::GREATER_THAN_OR_EQUAL_TO},
      {"<", querypb::Filter::Field::LESS_THAN},
      {"<=", querypb::Filter::Field::LESS_THAN_OR_EQUAL_TO},
      {"~", querypb::Filter::Field::CONTAINS},
      {"!~", querypb::Filter::Field::DOES_NOT_CONTAIN},
      {"$", querypb::Filter::Field::HAS_SUFFIX},
      {"^", querypb::Filter::Field::HAS_PREFIX},
  };
  for (const auto& c : ops) {
    SCOPED_TRACE(c.op);
    querypb::Filter out;
    // The name and operator are joined without a blank, so this also runs the split in
    // FieldFilter. The float 1e6 shows that the number is sent as text in exponent form, "1e+06".
    ASSERT_TRUE(FieldFilter("price" + c.op, LocalValue::Float64(1e6))->Proto(&out).ok());
    ASSERT_TRUE(out.has_field());
    EXPECT_EQ(out.field().operator_(), c.want);
    EXPECT_EQ(out.field().field(), "price");
    EXPECT_EQ(out.field().value().single(), "1e+06");
  }

  struct Bad {
    std::string field_op;
    LocalValue value;
    std::string want;
  } bad[] = {
      {"title", LocalValue::Text("x"), "invalid field filter operator: "},
      {"a=!", LocalValue::Text("x"), "invalid field filter operator: =!"},
      {"a=", LocalValue::Map({}), "error marshalling value: unsupported value: map[string]interface {}"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.field_op);
    querypb::Filter out;
    // FieldFilter itself reports nothing; the error appears when the filter is converted. The map
    // case has a valid operator, so it gets past that check and fails on the value.
    Status st = FieldFilter(c.field_op, c.value)->Proto(&out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(FieldFilterTest, StringAndEqual) {
  // Inner quotes are escaped in the shown text, and the blank before the operator in the input
  // does not end up in the name.
  EXPECT_EQ(FieldFilter("name =", LocalValue::Text("a \"b\""))->String(), R"(name = "a \"b\"")");
  EXPECT_EQ(FieldFilter("price>", LocalValue::Int(5))->String(), "price > 5");
  // 5 and "5" are the same filter value.
  EXPECT_TRUE(FieldFilter("n=", LocalValue::Int(5))->Equal(*FieldFilter("n =", LocalValue::Text("5"))));
  // The next two checks change one part at a time, first the operator and then the field, so each
  // must count on its own.
  EXPECT_FALSE(FieldFilter("n=", LocalValue::Int(5))->Equal(*FieldFilter("n!=", LocalValue::Int(5))));
  EXPECT_FALSE(FieldFilter("n=", LocalValue::Int(5))->Equal(*FieldFilter("m=", LocalValue::Int(5))));
  auto f = FieldFilter("n=", LocalValue::Int(5));
  EXPECT_TRUE(f->Simplify()->Equal(*f));
}

// A default request must convert without error, since no part of it is required.
TEST(RequestTest, EmptyRequest) {
  Result<querypb::SearchRequest> r = Request{}.Proto();
  ASSERT_TRUE(r.ok());
  // Present even when empty, with the zero score mode.
  EXPECT_TRUE(r->has_index_query());
  EXPECT_EQ(r->index_query().instance_score_mode(), querypb::SearchRequest::IndexQuery::ABS);
  EXPECT_TRUE(r->has_feature_query());
  EXPECT_FALSE(r->has_filter());
  EXPECT_FALSE(r->has_group_limit());
  // A field that was not set reads as 0, so this shows that nothing other than the default was
  // written.
  EXPECT_EQ(r->min_score_threshold(), 0);
}

// Writes nothing but a field name, so two boosts with the same name produce the same message. The
// equality test at the end depends on that.
class FixedBoost : public FieldBoost {
 public:
  explicit FixedBoost(std::string field) : field_(std::move(field)) {}
  Status Proto(querypb::FieldBoost* out) const override {
    out->mutable_text()->set_field(field_);
    return Ok();
  }

 private:
  std::string field_;
};

// Its error must come back from Request::Proto unchanged, without a prefix.
class FailingSort : public Sort {
 public:
  Status Proto(querypb::Sort*) const override { return Error::New("bad sort"); }
};

// Writes a fixed threshold, so that one instance boost can be counted in the body.
class ScoreBoost : public InstanceBoost {
 public:
  void Proto(querypb::InstanceBoost* out) const override { out->mutable_score()->set_threshold(2); }
};

// Fills most parts of a request with values that differ from the defaults, so a field that is
// dropped or swapped shows up.
TEST(RequestTest, FullRequest) {
  Request req;
  req.offset = 10;
  // 2^32 + 7 loses its upper half and must arrive as 7.
  req.limit = (int64_t{1} << 32) + 7;  // reduced to 32 bits
  req.fields = {"a", "b"};
  req.min_score_threshold = -1;  // not sent
  req.min_index_score_threshold = 0.5;
  req.filter = FieldFilter("price>=", LocalValue::Int(3));
  // The field is empty, but the limit of 5 alone makes the group differ from the default, so it
  // must be sent.
  req.group_limit = GroupLimit{"", 5};
  req.index_query.instance_score_mode = InstanceScoreMode::kNeural;
  req.index_query.min_match_ratio = 0.25;
  req.index_query.min_neural_threshold = 0.75;
  // The last argument is a hash that is set but empty; the second body has none. The two must give
  // one hash entry and zero.
  req.index_query.body.push_back(Body{"spec1", {Term{"red", {TermAlt{"crimson", 0.5}}}, Term{"shoe", {}}},
                                      2.0, {std::make_shared<ScoreBoost>()}, std::string()});
  req.index_query.body.push_back(Body{"spec2", {}, 1.0, {}, std::nullopt});
  req.index_query.field_boosts = {std::make_shared<FixedBoost>("title")};
  req.feature_query.value = 3;
  req.feature_query.field_boosts = {FeatureFieldBoost{std::make_shared<FixedBoost>("f"), 0.5}};

  Result<querypb::SearchRequest> r = req.Proto();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->offset(), 10);
  EXPECT_EQ(r->limit(), 7);
  EXPECT_EQ(r->fields_size(), 2);
  EXPECT_EQ(r->min_score_threshold(), 0);
  EXPECT_EQ(r->min_index_score_threshold(), 0.5);
  EXPECT_EQ(r->filter().field().value().single(), "3");
  ASSERT_TRUE(r->has_group_limit());
  EXPECT_EQ(r->group_limit().limit(), 5);

  const auto& iq = r->index_query();
  EXPECT_EQ(iq.instance_score_mode(), querypb::SearchRequest::IndexQuery::NEURAL);
  EXPECT_EQ(iq.match_ratio(), 0.25);
  EXPECT_EQ(iq.neural_threshold(), 0.75);
  ASSERT_EQ(iq.field_boosts_size(), 1);
  ASSERT_EQ(iq.body_size(), 2);
  // Both bodies must carry the same score settings. The second has no terms, yet still needs its
  // one term expression list.
  for (const querypb::Body& b : iq.body()) {
    SCOPED_TRACE(b.indexes(0).spec());
    // Terms travel in the term expressions, so the plain text and term list must stay empty.
    EXPECT_TRUE(b.text().empty());
    ASSERT_EQ(b.indexes_size(), 1);
    const auto& idx = b.indexes(0);
    EXPECT_EQ(idx.terms_size(), 0);
    ASSERT_EQ(idx.term_exprs_size(), 1);
    EXPECT_EQ(idx.score_config().algorithm(), querypb::Body::Index::ScoreConfig::IDFC);
    EXPECT_EQ(idx.score_config().interaction_threshold(), 10);
    EXPECT_EQ(std::vector<double>(idx.score_config().n_gram_bias().begin(),
                                  idx.score_config().n_gram_bias().end()),
              (std::vector<double>{1, 2, 4}));
  }
  const auto& first = iq.body(0).indexes(0);
  EXPECT_EQ(iq.body(0).weight(), 2.0);
  ASSERT_EQ(first.term_exprs(0).terms_size(), 2);
  EXPECT_EQ(first.term_exprs(0).terms(0).alternatives(0).text(), "crimson");
  EXPECT_EQ(first.instance_boosts_size(), 1);
  ASSERT_EQ(first.hash_size(), 1);  // an empty hash is still sent
  EXPECT_EQ(first.hash(0), "");
  EXPECT_EQ(iq.body(1).indexes(0).hash_size(), 0);

  const auto& fq = r->feature_query();
  EXPECT_EQ(fq.value(), 3);
  // Request has no setting for this mode, so it must keep its unset value.
  EXPECT_EQ(fq.mode(), querypb::SearchRequest::FeatureQuery::UNSPECIFIED);
  ASSERT_EQ(fq.field_boosts_size(), 1);
  EXPECT_EQ(fq.field_boosts(0).value(), 0.5);
  EXPECT_EQ(fq.field_boosts(0).field_boost().text().field(), "f");
}

TEST(RequestTest, Errors) {
  Request bad_mode;
  // The enum has int as its fixed underlying type, so casting 7 to it is well defined and gives a
  // mode without a name.
  bad_mode.index_query.instance_score_mode = static_cast<InstanceScoreMode>(7);
  Result<querypb::SearchRequest> r = bad_mode.Proto();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unknown score mode: 7");
  EXPECT_EQ(ToString(static_cast<InstanceScoreMode>(7)), "UNKNOWN");
  EXPECT_EQ(ToString(InstanceScoreMode::kMax), "MAX");

  Request bad_sort;
  bad_sort.sort = {std::make_shared<FailingSort>()};
  r = bad_sort.Proto();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "bad sort");

  Request bad_filter;
  // "x" has no operator, which is found when the request converts its filter; the message
  // therefore ends after the colon.
  bad_filter.filter = FieldFilter("x", LocalValue::Text("y"));
  r = bad_filter.Proto();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid field filter operator: ");
}

TEST(RequestTest, ProtoJSON) {
  Request req;
  req.limit = 3;
  Result<std::string> j = req.ProtoJSON();
  ASSERT_TRUE(j.ok());
  // The index and feature queries show up as empty objects because they are present, while the
  // zero offset is left out. The whole text is compared, so the order of the names matters too.
  EXPECT_EQ(*j, R"({"indexQuery":{},"featureQuery":{},"limit":3})");
}

// The boosts a and b are separate objects with the same content, so the first check fails if
// pointers are compared instead of messages.
TEST(FeatureFieldBoostTest, Equal) {
  auto a = std::make_shared<FixedBoost>("f");
  auto b = std::make_shared<FixedBoost>("f");
  auto c = std::make_shared<FixedBoost>("g");
  EXPECT_TRUE((FeatureFieldBoost{a, 1}).Equal(FeatureFieldBoost{b, 1}));
  EXPECT_FALSE((FeatureFieldBoost{a, 1}).Equal(FeatureFieldBoost{c, 1}));
  EXPECT_FALSE((FeatureFieldBoost{a, 1}).Equal(FeatureFieldBoost{b, 2}));
  // Both sides share one boost, so NaN alone makes them unequal.
  EXPECT_FALSE((FeatureFieldBoost{a, std::nan("")}).Equal(FeatureFieldBoost{a, std::nan("")}));
}

}  // namespace
}  // namespace ostcli::client
