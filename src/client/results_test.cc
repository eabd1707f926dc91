/*
 * Checks the response conversion through its public entry points, building protobuf messages in
 * memory and comparing the plain structs or exact error texts that come back. Most cases start
 * from a small message, call ProcessResponse and look at one group of members; the last one runs
 * the opposite way through SearchResult::Proto. Error texts are compared whole, so changing their
 * wording in the code breaks these tests.
 */
#include "client/results.h"

#include <gtest/gtest.h>

#include "ostrel/pipeline/v2/query.pb.h"

namespace ostcli::client {
namespace {

namespace pipelinepb = ::ostrel::pipeline::v2;
using Agg = ::ostrel::engine::v2::QueryAggregateResult;

// Hit i gets id "i" and scores i + 0.5, i and -i. From hit 1 on the three scores differ, so a
// mix-up between them shows; hit 2, for instance, carries 2.5, 2 and -2.
pipelinepb::QueryResults ThreeHits() {
  pipelinepb::QueryResults qr;
  for (int i = 0; i < 3; ++i) {
    auto* r = qr.add_results();
    (*r->mutable_values())["id"].set_single(std::to_string(i));
    r->set_score(i + 0.5);
    r->set_index_score(i);
    r->set_neural_score(-i);
  }
  return qr;
}

TEST(ProcessResponseTest, HitsAndTokens) {
  pipelinepb::QueryResults qr = ThreeHits();
  (*qr.mutable_results(1)->mutable_values())["tags"].mutable_repeated()->add_values("a");
  (*qr.mutable_results(2)->mutable_values())["raw"].set_single_bytes("\x01\x02");
  // Two entries for three hits cover the three outcomes: a set token, an entry with nothing set,
  // and a position past the end of the list.
  TokenList tokens;
  tokens.Add()->mutable_click()->set_token("c0");
  tokens.Add();  // one-of unset: no tokens for hit 1
  // hit 2 has no token entry at all

  Result<Results> r = ProcessResponse(&qr, &tokens);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->results.size(), 3u);
  EXPECT_EQ(r->results[0].tokens, (Tokens{{"click", "c0"}}));
  EXPECT_FALSE(r->results[1].tokens.has_value());
  EXPECT_FALSE(r->results[2].tokens.has_value());
  EXPECT_EQ(r->results[1].values.at("tags"), LocalValue::TextList({"a"}));
  EXPECT_EQ(r->results[2].values.at("raw"), LocalValue::Bytes("\x01\x02"));
  // Checking the last hit shows that scores stay with their own hit and that its missing token did
  // not cut the list short.
  EXPECT_EQ(r->results[2].score, 2.5);
  EXPECT_EQ(r->results[2].index_score, 2);
  EXPECT_EQ(r->results[2].neural_score, -2);

  // More tokens than hits: the extra ones are ignored.
  TokenList many;
  for (int i = 0; i < 5; ++i) {
    auto* pn = many.Add()->mutable_pos_neg();
    pn->set_pos("p" + std::to_string(i));
    pn->set_neg("n" + std::to_string(i));
  }
  r = ProcessResponse(&qr, &many);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->results.size(), 3u);
  // Hit 2 must get pair 2, which proves matching by index; pairs 3 and 4 have no hit to go to.
  EXPECT_EQ(r->results[2].tokens, (Tokens{{"pos", "p2"}, {"neg", "n2"}}));
}

// The null sits in the last hit, after two that convert, so the test shows that earlier hits are
// not handed back as a partial result.
TEST(ProcessResponseTest, NullValueFailsWholeResponse) {
  pipelinepb::QueryResults qr = ThreeHits();
  (*qr.mutable_results(2)->mutable_values())["bad"].set_null(true);
  Result<Results> r = ProcessResponse(&qr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unexpected type: *enginev2.Value_Null");
}

TEST(ProcessResponseTest, CountsLatencyAndAbsentParts) {
  // With both pointers null the call succeeds and leaves the defaults in place.
  Result<Results> none = ProcessResponse(nullptr, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->reads, 0);
  EXPECT_TRUE(none->results.empty());
  EXPECT_FALSE(none->aggregates.has_value());

  pipelinepb::QueryResults qr;
  qr.set_reads(12);
  qr.set_total_results(34);
  // Results has no member for this count; the value 99 differs from 12 so that it would be noticed
  // if it ended up in reads.
  qr.set_neural_reads(99);
  qr.mutable_latency()->set_seconds(1);
  qr.mutable_latency()->set_nanos(500000000);
  Result<Results> r = ProcessResponse(&qr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->reads, 12);
  EXPECT_EQ(r->total_results, 34);
  // 1 s is 1000000000 ns, plus the 500000000 ns of the nanos field.
  EXPECT_EQ(r->time, 1500000000);
  // No entries: absent, never an empty map.
  EXPECT_FALSE(r->aggregates.has_value());
  EXPECT_FALSE(r->aggregate_filters.has_value());

  // Each row breaks one rule, the two range rows by a single unit: 315576000001 against a limit of
  // 315576000000 seconds, and 1000000000 against 999999999 nanos.
  struct Bad {
    const char* name;
    int64_t s;
    int32_t n;
    std::string want;
  } bad[] = {
      {"seconds", 315576000001, 0, "duration: seconds:315576000001 nanos:0: seconds out of range"},
      {"signs", 1, -1, "duration: seconds:1 nanos:-1: seconds and nanos have different signs"},
      {"nanos", 0, 1000000000, "duration: seconds:0 nanos:1000000000: nanos out of range"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // The message is reused between rows, so both fields are set every time; a leftover from the
    // previous row could trigger a different check.
    qr.mutable_latency()->set_seconds(c.s);
    qr.mutable_latency()->set_nanos(c.n);
    r = ProcessResponse(&qr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(ProcessResponseTest, Aggregates) {
  pipelinepb::QueryResults qr;
  // One entry per aggregate kind, and two for analysis because its values come back as either
  // int32_t or float.
  auto& aggs = *qr.mutable_aggregates();
  aggs["metric"].mutable_metric()->set_value(2.5);
  (*aggs["count"].mutable_count()->mutable_counts())["red"] = 3;
  auto& bucket = (*aggs["buckets"].mutable_buckets()->mutable_buckets())["key"];
  bucket.set_name("the name");
  bucket.set_count(4);
  (*aggs["date"].mutable_date()->mutable_dates())["2021"] = 5;
  aggs["coverage"].mutable_analysis()->set_coverage(6);
  aggs["avg"].mutable_analysis()->set_avg_len(1.5f);
  auto* pct = aggs["pct"].mutable_percentile();
  auto* p1 = pct->add_percentiles();
  p1->set_point(50);
  p1->set_value(1);
  auto* p2 = pct->add_percentiles();
  p2->set_point(50);  // a repeated point keeps the later value
  p2->set_value(2);
  auto* c1 = pct->add_cdf();
  c1->set_point(0.5);
  c1->set_value(9);
  (*qr.mutable_aggregate_filters())["f"].mutable_metric()->set_value(1);

  Result<Results> r = ProcessResponse(&qr, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(r->aggregates.has_value());
  const Aggregates& a = *r->aggregates;
  // std::get throws when another alternative is held, so these lines check the stored type as well
  // as the value.
  EXPECT_EQ(std::get<double>(a.at("metric")), 2.5);
  EXPECT_EQ(std::get<CountResponse>(a.at("count")).counts, (std::map<std::string, int64_t>{{"red", 3}}));
  // The map key and the bucket's own name are kept apart.
  EXPECT_EQ(std::get<BucketsResponse>(a.at("buckets")).buckets.at("key"),
            (BucketResponse{"the name", 4}));
  EXPECT_EQ(std::get<DateResponse>(a.at("date")).dates.at("2021"), 5);
  EXPECT_EQ(std::get<int32_t>(a.at("coverage")), 6);
  EXPECT_EQ(std::get<float>(a.at("avg")), 1.5f);
  const auto& p = std::get<PercentileResponse>(a.at("pct"));
  EXPECT_EQ(p.percentiles, (std::map<double, double>{{50, 2}}));
  EXPECT_EQ(p.cdf, (std::map<double, double>{{0.5, 9}}));
  ASSERT_TRUE(r->aggregate_filters.has_value());
  EXPECT_EQ(std::get<double>(r->aggregate_filters->at("f")), 1);

  // Indexing the protobuf map inserts a default message under "x", giving an entry with no kind
  // chosen.
  pipelinepb::QueryResults unset;
  (*unset.mutable_aggregates())["x"];
  r = ProcessResponse(&unset, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unhandled aggregate result: <nil>");

  // mutable_analysis() selects the kind but sets no value inside it. Placing it among the filters
  // also shows that their errors fail the response just as those of the aggregates do.
  pipelinepb::QueryResults unset_analysis;
  (*unset_analysis.mutable_aggregate_filters())["x"].mutable_analysis();
  r = ProcessResponse(&unset_analysis, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unhandled analysis aggregate result: <nil>");
}

// The token is set only to show that it does not hinder the conversion; values and scores still
// come through.
TEST(SearchResultTest, ProtoDropsTokens) {
  SearchResult sr;
  sr.values = {{"a", LocalValue::Text("x")}};
  sr.tokens = Tokens{{"click", "t"}};
  sr.score = 1;
  sr.index_score = 2;
  sr.neural_score = 3;
  Result<::ostrel::engine::v2::QueryResult> p = sr.Proto();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->values().at("a").single(), "x");
  EXPECT_EQ(p->neural_score(), 3);
}

}  // namespace
}  // namespace ostcli::client
