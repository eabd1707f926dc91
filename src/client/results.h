#pragma once
// Results: the plain form of the query results of a pipeline search,
// evaluation or experiment, with the tracking tokens of each hit.
//
// The query commands print the members under the JSON keys Reads,
// TotalResults, Time, Aggregates, AggregateFilters, Results; per hit
// Values, Tokens, Score, IndexScore, NeuralScore; per bucket Name, Count;
// per percentile aggregate Percentiles, CDF.
//
// Thread rule: plain values; ProcessResponse is a pure function.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/value.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "util/result.h"

namespace ostrel::engine::v2 {
class QueryResult;
}  // namespace ostrel::engine::v2
namespace ostrel::pipeline::v2 {
class QueryResults;
class Token;
}  // namespace ostrel::pipeline::v2

namespace ostcli::client {

// Aggregate values, one per kind of aggregate result.
struct CountResponse {
  std::map<std::string, int64_t> counts;
  friend bool operator==(const CountResponse&, const CountResponse&) = default;
};
struct BucketResponse {
  std::string name;
  int64_t count = 0;
  friend bool operator==(const BucketResponse&, const BucketResponse&) = default;
};
struct BucketsResponse {
  std::map<std::string, BucketResponse> buckets;  // keyed by the map key, not name
  friend bool operator==(const BucketsResponse&, const BucketsResponse&) = default;
};
struct DateResponse {
  std::map<std::string, int64_t> dates;
  friend bool operator==(const DateResponse&, const DateResponse&) = default;
};
struct PercentileResponse {
  // point -> value; a repeated point keeps its later value.
  std::map<double, double> percentiles;
  std::map<double, double> cdf;
  friend bool operator==(const PercentileResponse&, const PercentileResponse&) = default;
};
// metric: double; analysis: int32_t (coverage, cardinality, min_len,
// max_len) or float (avg_len).
using AggregateValue = std::variant<double, CountResponse, BucketsResponse, DateResponse,
                                    int32_t, float, PercentileResponse>;
using Aggregates = std::map<std::string, AggregateValue>;

using Tokens = std::map<std::string, std::string>;

// One hit (the service's Result).
struct SearchResult {
  Record values;
  // {"click": t} or {"pos": p, "neg": n}; none when the hit has no token.
  std::optional<Tokens> tokens;
  double score = 0;
  double index_score = 0;
  double neural_score = 0;

  // Back to the engine's message: values converted for the service, the
  // three scores copied, tokens dropped.
  Result<::ostrel::engine::v2::QueryResult> Proto() const;
};

struct Results {
  int64_t reads = 0;
  int64_t total_results = 0;
  int64_t time = 0;  // latency in nanoseconds; 0 when the service sent none
  // None when the response has no entries (never an empty map).
  std::optional<Aggregates> aggregates;
  std::optional<Aggregates> aggregate_filters;
  std::vector<SearchResult> results;
};

using TokenList = ::google::protobuf::RepeatedPtrField<::ostrel::pipeline::v2::Token>;

// The hits of results (nullptr: none), token i going to hit i. A value that
// does not convert (such as null) fails the whole list.
Result<std::vector<SearchResult>> ProcessResponseResults(
    const ::ostrel::pipeline::v2::QueryResults* results, const TokenList* tokens);

// Counts, latency (validated as a google.protobuf.Duration), aggregates and
// hits. An aggregate with no kind set fails with
// "unhandled aggregate result: <nil>", an analysis without a value with
// "unhandled analysis aggregate result: <nil>".
Result<Results> ProcessResponse(const ::ostrel::pipeline::v2::QueryResults* results,
                                        const TokenList* tokens);

}  // namespace ostcli::client
