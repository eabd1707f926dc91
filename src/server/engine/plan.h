#pragma once
// A search plan: what one search asks of the engine. Query pipelines build
// it step by step (set-filter, index-text-index-boost, pagination, ...);
// the engine's own query service converts its SearchRequest into one.
// Everything here is data from the caller: the engine turns it into SQL
// made of constant text and bound parameters only.
//
// Thread rule: plain values, built and used by one call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostcli::server::search {

enum class CompareOp { kEq, kNe, kGt, kGe, kLt, kLe, kContains, kNotContains, kPrefix, kSuffix };

// A condition on a record's fields. Values are texts; how they compare
// (numbers, times, booleans or texts) follows the schema's type of the
// field.
struct Cond {
  enum class Kind { kAll, kAny, kNone, kOne, kCompare, kIn, kIsNull };
  Kind kind = Kind::kAll;
  std::vector<Cond> children;  // kAll, kAny, kNone, kOne
  std::string field;           // kCompare, kIn, kIsNull
  CompareOp op = CompareOp::kEq;
  std::vector<std::string> values;  // kCompare: one; kIn: any of them
  bool invert = false;              // kIn: none of them
  // kCompare: what the caller wrote for the value when that is not the
  // value itself (the name of an unset variable), for error texts.
  std::string written;
};

// A full-text match on one indexed field: every term must occur in one of
// the plan's matched fields; a term matches any of its spellings.
struct TextMatch {
  std::string field;
  std::vector<std::vector<std::string>> terms;
  double weight = 1;
};

struct Aggregation {
  enum class Kind { kCount, kMin, kMax, kAvg, kSum };
  std::string name;  // the key in the response
  Kind kind = Kind::kCount;
  std::string field;
  std::optional<Cond> filter;  // applied to the counted results
  bool in_filters = false;     // reported under aggregate_filters
  int32_t min_count = 0;       // kCount: values seen fewer times are left out
  int32_t limit = 0;           // kCount: at most this many values (0: all)
};

struct SortKey {
  std::string field;  // empty: by score
  bool desc = false;
};

struct Plan {
  std::vector<Cond> filters;  // all must hold
  std::vector<TextMatch> texts;
  std::vector<std::pair<Cond, double>> boosts;  // score added when the condition holds
  // Records users acted on for the same query text rank higher once they
  // have min_count positive interactions and at least `threshold` of the
  // query's.
  struct InteractionBoost {
    bool on = false;
    int64_t min_count = 5;
    double threshold = 0.5;
  } interactions;
  // Corrections of query words (index-spelling), applied to every text.
  std::map<std::string, std::string> corrections;
  int64_t offset = 0;
  int64_t limit = 10;
  std::vector<SortKey> sort;
  std::vector<std::string> fields;  // returned fields; empty: all
  std::vector<Aggregation> aggregations;
  double min_score = 0;
  double min_index_score = 0;
  bool skip = false;                // skip-search: no engine call
  std::optional<int64_t> only_rid;  // Evaluate: this record, matched or not
};

}  // namespace ostcli::server::search
