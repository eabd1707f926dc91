#pragma once
// The engine query request builder: Request describes an engine search
// (filter, index and feature queries, paging, sorting, aggregates,
// constraints) and converts itself to the engine's SearchRequest;
// InternalQuery sends it through the engine's internal query service.
//
// The library implements one filter, the field filter ("price>=" with a
// value, see FieldFilter). Field boosts, instance boosts, sorts, aggregates,
// constraints and other filters are supplied by callers through the small
// interfaces below, each converting itself to its protocol message.
//
// Every body sent carries the same score configuration: IDFC, interaction
// threshold 10, n-gram biases [1, 2, 4].
//
// Thread rule: a Request and the filters are plain values after they are
// built; InternalQuery is as safe for concurrent calls as its Client.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/call_context.h"
#include "client/pipeline.h"
#include "client/record.h"
#include "client/value.h"
#include "ostrel/int/engine/query/v2/query.pb.h"
#include "util/result.h"

namespace ostcli::client {

namespace querypb = ::ostrel::int_::engine::query::v2;

class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool Equal(const Filter& other) const = 0;
  virtual std::shared_ptr<const Filter> Simplify() const = 0;
  virtual std::string String() const = 0;
  virtual Status Proto(querypb::Filter* out) const = 0;
};
using FilterPtr = std::shared_ptr<const Filter>;

class FieldBoost {
 public:
  virtual ~FieldBoost() = default;
  virtual Status Proto(querypb::FieldBoost* out) const = 0;
};
using FieldBoostPtr = std::shared_ptr<const FieldBoost>;

class InstanceBoost {
 public:
  virtual ~InstanceBoost() = default;
  virtual void Proto(querypb::InstanceBoost* out) const = 0;
};
using InstanceBoostPtr = std::shared_ptr<const InstanceBoost>;

class Aggregate {
 public:
  virtual ~Aggregate() = default;
  virtual Status Proto(querypb::Aggregate* out) const = 0;
};
using AggregatePtr = std::shared_ptr<const Aggregate>;

class Sort {
 public:
  virtual ~Sort() = default;
  virtual Status Proto(querypb::Sort* out) const = 0;
};
using SortPtr = std::shared_ptr<const Sort>;

class Constraint {
 public:
  virtual ~Constraint() = default;
  virtual Status Proto(querypb::ResultSetConstraint* out) const = 0;
};
using ConstraintPtr = std::shared_ptr<const Constraint>;

// The field filter: a field, an operator and a value.
class FieldFilterExpr final : public Filter {
 public:
  FieldFilterExpr(std::string field, std::string op, LocalValue value)
      : field_(std::move(field)), op_(std::move(op)), value_(std::move(value)) {}

  const std::string& Field() const { return field_; }
  const std::string& Op() const { return op_; }
  const LocalValue& Value() const { return value_; }

  // Same field and operator, and values of the same text (a text as
  // itself, anything else in its default text form: 5 equals "5").
  bool Equal(const Filter& other) const override;
  std::shared_ptr<const Filter> Simplify() const override;
  // price >= 5, name = "x" (texts quoted with %q).
  std::string String() const override;
  // Operators = != > >= < <= ~ !~ $ ^; any other fails with
  // "invalid field filter operator: <op>"; a value that cannot be sent
  // with "error marshalling value: <cause>".
  Status Proto(querypb::Filter* out) const override;

 private:
  std::string field_;
  std::string op_;
  LocalValue value_;
};

// field_op is a field name followed by an operator, with or without blanks
// ("price >=", "name~", "title"): trailing blanks and < > = ! ~ ^ $ form the
// operator (trimmed); the rest is the field. The operator is checked only
// when the filter is converted.
std::shared_ptr<const FieldFilterExpr> FieldFilter(std::string_view field_op, LocalValue value);

enum class InstanceScoreMode : int { kAbs = 0, kMax = 1, kNeural = 2 };
// "ABS", "MAX", "NEURAL"; any other number "UNKNOWN".
std::string_view ToString(InstanceScoreMode mode);

struct TermAlt {
  std::string text;
  double weight = 0;
};

struct Term {
  std::string text;
  std::vector<TermAlt> alts;
};

struct Body {
  std::string spec;  // the index specification
  std::vector<Term> terms;
  double weight = 0;
  std::vector<InstanceBoostPtr> instance_boosts;
  std::optional<std::string> hash;  // sent when set, an empty one included
};

struct IndexQuery {
  std::vector<Body> body;
  std::vector<FieldBoostPtr> field_boosts;
  std::vector<InstanceBoostPtr> instance_boosts;
  InstanceScoreMode instance_score_mode = InstanceScoreMode::kAbs;
  double min_match_ratio = 0;
  double min_neural_threshold = 0;
};

struct FeatureFieldBoost {
  FieldBoostPtr boost;
  double value = 0;
  // Equal weights (NaN equals nothing) and boosts of the same message.
  bool Equal(const FeatureFieldBoost& other) const;
};

struct FeatureQuery {
  std::vector<FeatureFieldBoost> field_boosts;
  double value = 0;
};

struct GroupLimit {
  std::string field;
  int64_t limit = 0;
  friend bool operator==(const GroupLimit&, const GroupLimit&) = default;
};

struct AggregateFilter {
  AggregatePtr aggregate;
  FilterPtr filter;  // optional
};

struct Request {
  Tracking tracking;  // not part of the engine request
  FilterPtr filter;
  IndexQuery index_query;
  FeatureQuery feature_query;
  double min_score_threshold = 0;        // sent only when above 0
  double min_index_score_threshold = 0;  // sent only when above 0
  int64_t offset = 0;                    // sent as 32 bits
  int64_t limit = 0;                     // sent as 32 bits
  GroupLimit group_limit;                // sent unless field empty and limit 0
  std::vector<SortPtr> sort;
  std::vector<std::string> fields;
  std::map<std::string, AggregateFilter> aggregate_filters;
  std::map<std::string, AggregatePtr> aggregates;
  std::vector<ConstraintPtr> constraints;

  // The engine request; index_query and feature_query are always present.
  // The first conversion error stops it.
  Result<querypb::SearchRequest> Proto() const;
  // Proto() in the standard JSON mapping (lower-camel-case names, defaults
  // left out); a writer failure gives "error marshalling request: %v".
  Result<std::string> ProtoJSON() const;
};

class InternalQuery {
 public:
  explicit InternalQuery(const Client* c) : c_(c) {}

  Result<querypb::SearchResponse> Search(const CallContext& ctx, const Request& request) const;
  // The terms of request for the record with key.
  Result<std::vector<std::string>> Analyse(const CallContext& ctx, const std::optional<Key>& key,
                                           const Request& request) const;
  // Sends a request built by the caller.
  Result<querypb::SearchResponse> RawSearch(const CallContext& ctx,
                                            const querypb::SearchRequest& request) const;

 private:
  const Client* c_;
};

}  // namespace ostcli::client
