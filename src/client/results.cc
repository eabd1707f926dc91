/*
 * Turns a pipeline response into plain structs, and a hit back into an engine message.
 * ProcessResponse drives the forward path: hits first, then counts, latency and the two aggregate
 * maps, with the first failed conversion ending the call, so a caller gets either a complete
 * Results or an error. Tokens travel in a separate list and are matched to hits by position alone.
 */
#include "client/results.h"

#include "absl/strings/str_cat.h"
#include "client/value_convert.h"
#include "ostrel/engine/v2/query.pb.h"
#include "ostrel/pipeline/v2/query.pb.h"

namespace ostcli::client {

namespace enginepb = ::ostrel::engine::v2;
namespace pipelinepb = ::ostrel::pipeline::v2;

Result<enginepb::QueryResult> SearchResult::Proto() const {
  enginepb::QueryResult out;
  // The local values hides the member of the same name, hence this->values; a failed conversion
  // returns before any score is copied.
  OSTCLI_TRY(protoutil::ProtoValueMap values, protoutil::Values(this->values));
  *out.mutable_values() = std::move(values);
  out.set_score(score);
  out.set_index_score(index_score);
  out.set_neural_score(neural_score);
  return out;
}

namespace {

std::optional<Tokens> TokenMap(const pipelinepb::Token& t) {
  switch (t.token_case()) {
    case pipelinepb::Token::kClick:
      return Tokens{{"click", t.click().token()}};
    case pipelinepb::Token::kPosNeg:
      return Tokens{{"pos", t.pos_neg().pos()}, {"neg", t.pos_neg().neg()}};
    case pipelinepb::Token::TOKEN_NOT_SET:
      break;
  }
  return std::nullopt;
}

// The standard checks of google.protobuf.Duration, then nanoseconds.
Result<int64_t> DurationNanos(const google::protobuf::Duration& d) {
  constexpr int64_t kMaxSeconds = 315576000000;
  constexpr int64_t kMaxNanos = 999999999;
  const int64_t s = d.seconds();
  const int64_t n = d.nanos();
  // Captures s and n by reference, so every failure text shows both fields, whichever one was at
  // fault.
  auto fail = [&](const char* what) {
    return Error::New(absl::StrCat("duration: seconds:", s, " nanos:", n, ": ", what));
  };
  if (s < -kMaxSeconds || s > kMaxSeconds) return fail("seconds out of range");
  if (n < -kMaxNanos || n > kMaxNanos) return fail("nanos out of range");
  // A zero in either field goes with both signs: seconds 0 with nanos -500000000 passes and means
  // minus half a second.
  if ((s < 0 && n > 0) || (s > 0 && n < 0)) return fail("seconds and nanos have different signs");
  int64_t ns;
  // The seconds limit above is far wider than int64 nanoseconds can hold, so valid durations can
  // still overflow. 9223372036 s with 854775807 ns is exactly the int64 maximum; one more
  // nanosecond fails in the addition, one more second in the multiplication.
  if (__builtin_mul_overflow(s, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, n, &ns)) {
    return fail("out of range for a duration in nanoseconds");
  }
  return ns;
}

Result<AggregateValue> ConvertAggregate(const enginepb::QueryAggregateResult& a) {
  using A = enginepb::QueryAggregateResult;
  switch (a.aggregate_result_case()) {
    case A::kMetric:
      return AggregateValue(a.metric().value());
    case A::kCount: {
      CountResponse c;
      // Protobuf map iteration has no fixed order; copying into a std::map sorts the keys.
      for (const auto& [k, v] : a.count().counts()) c.counts.emplace(k, v);
      return AggregateValue(std::move(c));
    }
    case A::kBuckets: {
      BucketsResponse b;
      for (const auto& [k, v] : a.buckets().buckets()) {
        b.buckets.emplace(k, BucketResponse{v.name(), v.count()});
      }
      return AggregateValue(std::move(b));
    }
    case A::kDate: {
      DateResponse d;
      for (const auto& [k, v] : a.date().dates()) d.dates.emplace(k, v);
      return AggregateValue(std::move(d));
    }
    case A::kAnalysis: {
      const A::Analysis& an = a.analysis();
      // The getter's type picks the variant alternative: int32_t for the first four, float for
      // avg_len.
      switch (an.value_case()) {
        case A::Analysis::kCoverage: return AggregateValue(an.coverage());
        case A::Analysis::kCardinality: return AggregateValue(an.cardinality());
        case A::Analysis::kMinLen: return AggregateValue(an.min_len());
        case A::Analysis::kMaxLen: return AggregateValue(an.max_len());
        case A::Analysis::kAvgLen: return AggregateValue(an.avg_len());
        case A::Analysis::VALUE_NOT_SET: break;
      }
      // The inner break leaves only the inner switch, so an empty analysis gets this text and not
      // the general one below.
      return Error::New("unhandled analysis aggregate result: <nil>");
    }
    case A::kPercentile: {
      PercentileResponse p;
      // Assignment through operator[] lets a later duplicate win: points 50→1, then 50→2 leave
      // {50: 2}, where emplace would keep 1.
      for (const auto& dp : a.percentile().percentiles()) p.percentiles[dp.point()] = dp.value();
      for (const auto& dp : a.percentile().cdf()) p.cdf[dp.point()] = dp.value();
      return AggregateValue(std::move(p));
    }
    case A::AGGREGATE_RESULT_NOT_SET:
      break;
  }
  return Error::New("unhandled aggregate result: <nil>");
}

Result<std::optional<Aggregates>> ConvertAggregates(
    const google::protobuf::Map<std::string, enginepb::QueryAggregateResult>& m) {
  // An empty map is a success holding nullopt, which callers can tell from a failure.
  if (m.empty()) return std::optional<Aggregates>();
  Aggregates out;
  for (const auto& [name, a] : m) {
    OSTCLI_TRY(AggregateValue v, ConvertAggregate(a));
    out.emplace(name, std::move(v));
  }
  return std::optional<Aggregates>(std::move(out));
}

}  // namespace

Result<std::vector<SearchResult>> ProcessResponseResults(const pipelinepb::QueryResults* results,
                                                         const TokenList* tokens) {
  std::vector<SearchResult> out;
  if (results == nullptr) return out;
  out.reserve(results->results_size());
  for (int i = 0; i < results->results_size(); ++i) {
    const enginepb::QueryResult& r = results->results(i);
    SearchResult sr;
    for (const auto& [name, v] : r.values()) {
      OSTCLI_TRY(LocalValue lv, protoutil::FromProto(&v));
      sr.values.emplace(name, std::move(lv));
    }
    sr.score = r.score();
    sr.index_score = r.index_score();
    sr.neural_score = r.neural_score();
    // The bound check lets the lists differ in length: with three hits and two tokens, hit 2 keeps
    // nullopt, and surplus tokens are never read.
    if (tokens != nullptr && i < tokens->size()) sr.tokens = TokenMap(tokens->Get(i));
    out.push_back(std::move(sr));
  }
  return out;
}

Result<Results> ProcessResponse(const pipelinepb::QueryResults* results,
                                const TokenList* tokens) {
  Results out;
  OSTCLI_TRY(out.results, ProcessResponseResults(results, tokens));
  // The hits call accepts null itself; everything after this line dereferences results.
  if (results == nullptr) return out;
  out.reads = results->reads();
  out.total_results = results->total_results();
  if (results->has_latency()) {
    OSTCLI_TRY(out.time, DurationNanos(results->latency()));
  }
  OSTCLI_TRY(out.aggregates, ConvertAggregates(results->aggregates()));
  OSTCLI_TRY(out.aggregate_filters, ConvertAggregates(results->aggregate_filters()));
  return out;
}

}  // namespace ostcli::client
