#pragma once
// Filter expressions of the query steps (set-filter, filter-boost):
//
//   field OP value      OP one of = != > >= < <= ~ !~ ^ $
//   a AND b, a OR b     (AND binds tighter; words in any case), parentheses
//
// A value is 'quoted text' (or "quoted"), a number, true or false, or a
// variable name whose value is taken from the pipeline's variables when the
// filter is applied (an absent variable is the empty text).
// ~ and !~ test containment ignoring case, ^ a prefix, $ a suffix; the
// ordering operators compare numbers when both sides are numbers and texts
// otherwise. A repeated field matches when one of its values does (for !=
// and !~: when none of its values equals / contains the value).
//
// The parsed form is data only: it never becomes SQL text.
//
// Thread rule: a parsed FilterExpr is immutable and may be shared.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine/plan.h"
#include "server/variables.h"
#include "util/result.h"

namespace ostcli::server {

enum class FilterOp { kEq, kNe, kGt, kGe, kLt, kLe, kContains, kNotContains, kPrefix, kSuffix };

struct FilterNode {
  enum class Kind { kAnd, kOr, kCompare };
  enum class ValueKind { kText, kNumber, kVariable };
  Kind kind = Kind::kCompare;
  std::vector<std::shared_ptr<const FilterNode>> children;  // kAnd, kOr
  std::string field;                                       // kCompare
  FilterOp op = FilterOp::kEq;
  ValueKind value_kind = ValueKind::kText;
  std::string value;  // the text, the number as written, or the variable name
};

class FilterExpr {
 public:
  static Result<FilterExpr> Parse(std::string_view text);

  // The values a record holds for a field (none when absent).
  using FieldValues = std::function<std::vector<std::string>(std::string_view field)>;
  bool Matches(const FieldValues& record, const Variables& vars) const;

  // The condition the engine applies, with variables replaced by their
  // values.
  search::Cond Bind(const Variables& vars) const;

  const FilterNode& root() const { return *root_; }

 private:
  explicit FilterExpr(std::shared_ptr<const FilterNode> root) : root_(std::move(root)) {}
  std::shared_ptr<const FilterNode> root_;
};

}  // namespace ostcli::server
