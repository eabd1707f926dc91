/*
 * Parses a filter such as a >= 3 AND b ~ 'x' into a tree, which can then be used in two ways:
 * Matches evaluates it directly on a record's field values, and Bind translates it into a
 * condition for the search engine. Variables are looked up at that later point, not while parsing,
 * so one parsed filter serves many sets of variables. AND binds tighter than OR, and parentheses
 * override both.
 */
#include "server/steps/filter_expr.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "server/field_values.h"
#include "server/codes.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

using NodePtr = std::shared_ptr<const FilterNode>;

bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<NodePtr> Parse() {
    OSTCLI_TRY(NodePtr n, parseOr());
    skip();
    if (i_ != s_.size()) return fail("unexpected text");
    return n;
  }

 private:
  Error fail(const char* what) {
    return Error::New(absl::StrCat("invalid filter ", ShortQuote(s_), ": ", what, " at offset ", i_));
  }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // A keyword (AND, OR) in any case, followed by something that is not part
  // of a name.
  bool eatWord(std::string_view word) {
    skip();
    if (i_ + word.size() > s_.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      // Only the input is upper-cased, so callers must pass the keyword in capitals.
      if (std::toupper(static_cast<unsigned char>(s_[i_ + k])) != word[k]) return false;
    }
    // Keeps a longer name from being split: ORDER does not count as OR.
    if (i_ + word.size() < s_.size() && nameChar(s_[i_ + word.size()])) return false;
    i_ += word.size();
    return true;
  }
  bool eat(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // A single operand is returned as it is. Several become one flat node, so a=1 OR b=2 OR c=3
  // gives one kOr with three children rather than nested pairs.
  Result<NodePtr> parseOr() {
    OSTCLI_TRY(NodePtr first, parseAnd());
    if (!peekWord("OR")) return first;
    auto n = std::make_shared<FilterNode>();
    n->kind = FilterNode::Kind::kOr;
    n->children.push_back(first);
    while (eatWord("OR")) {
      OSTCLI_TRY(NodePtr next, parseAnd());
      n->children.push_back(next);
    }
    return NodePtr(n);
  }
  Result<NodePtr> parseAnd() {
    OSTCLI_TRY(NodePtr first, parsePrimary());
    if (!peekWord("AND")) return first;
    auto n = std::make_shared<FilterNode>();
    n->kind = FilterNode::Kind::kAnd;
    n->children.push_back(first);
    while (eatWord("AND")) {
      OSTCLI_TRY(NodePtr next, parsePrimary());
      n->children.push_back(next);
    }
    return NodePtr(n);
  }
  // Restores the position, including any blanks eatWord skipped, so that the loop after it can
  // consume the same keyword.
  bool peekWord(std::string_view word) {
    size_t save = i_;
    bool ok = eatWord(word);
    i_ = save;
    return ok;
  }
  Result<NodePtr> parsePrimary() {
    if (eat('(')) {
      // A filter comes from a caller: its nesting must not decide how deep
      // the parser (and later matching) recurses.
      if (++depth_ > kMaxDepth) return fail("parentheses nested too deep");
      OSTCLI_TRY(NodePtr inner, parseOr());
      if (!eat(')')) return fail("missing )");
      --depth_;
      return inner;
    }
    auto n = std::make_shared<FilterNode>();
    n->kind = FilterNode::Kind::kCompare;
    OSTCLI_TRY(n->field, parseName("missing field name"));
    OSTCLI_TRY(n->op, parseOp());
    OSTCLI_RETURN_IF_ERROR(parseValue(n.get()));
    return NodePtr(n);
  }
  Result<std::string> parseName(const char* missing) {
    skip();
    size_t start = i_;
    while (i_ < s_.size() && nameChar(s_[i_])) ++i_;
    if (i_ == start) return fail(missing);
    return std::string(s_.substr(start, i_ - start));
  }
  Result<FilterOp> parseOp() {
    skip();
    // The two-character operators come before those that are their first character. With > tried
    // first, a>=5 would leave =5 as the value and fail.
    static const std::pair<std::string_view, FilterOp> kOps[] = {
        {">=", FilterOp::kGe}, {"<=", FilterOp::kLe},       {"!=", FilterOp::kNe},
        {"!~", FilterOp::kNotContains}, {"=", FilterOp::kEq}, {">", FilterOp::kGt},
        {"<", FilterOp::kLt},  {"~", FilterOp::kContains},  {"^", FilterOp::kPrefix},
        {"$", FilterOp::kSuffix},
    };
    for (const auto& [tok, op] : kOps) {
      if (s_.substr(i_, tok.size()) == tok) {
        i_ += tok.size();
        return op;
      }
    }
    return fail("missing operator");
  }
  // Sorts the value into one of three kinds: quoted words and true or false are text, number-like
  // words are numbers, and any other word names a variable.
  Status parseValue(FilterNode* n) {
    skip();
    if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
      char quote = s_[i_++];
      std::string out;
      while (i_ < s_.size() && s_[i_] != quote) {
        if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
        out += s_[i_++];
      }
      if (i_ >= s_.size()) return fail("unterminated text");
      ++i_;
      n->value_kind = FilterNode::ValueKind::kText;
      n->value = std::move(out);
      return Ok();
    }
    OSTCLI_TRY(std::string word, parseName("missing value"));
    // Without this case an unquoted true would be looked up as a variable.
    if (absl::EqualsIgnoreCase(word, "true") || absl::EqualsIgnoreCase(word, "false")) {
      n->value_kind = FilterNode::ValueKind::kText;
    } else {
      // A word that starts like a number is one, even when it is out of
      // range (1e400): the field's type then refuses it by its own text.
      const char c0 = word[0];
      // Only the start is examined, so 1e400, -5 and 2024-01-01 all count as numbers. It follows
      // that a variable whose name starts with a digit cannot be referred to in a filter.
      const bool numeric = (c0 >= '0' && c0 <= '9') || c0 == '.' ||
                           ((c0 == '-' || c0 == '+') && word.size() > 1 &&
                            ((word[1] >= '0' && word[1] <= '9') || word[1] == '.'));
      n->value_kind = numeric || (IsFloatText(word, 64) && !std::isalpha(static_cast<unsigned char>(c0)))
                          ? FilterNode::ValueKind::kNumber
                          : FilterNode::ValueKind::kVariable;
    }
    n->value = std::move(word);
    return Ok();
  }

  static constexpr int kMaxDepth = 64;
  std::string_view s_;
  int depth_ = 0;
  size_t i_ = 0;
};

bool asNumber(const std::string& s, double* out) {
  // Checked first because strtod also accepts a numeric prefix and would turn 12abc into 12. On
  // false, out is left unset.
  if (!IsFloatText(s, 64)) return false;
  *out = std::strtod(s.c_str(), nullptr);
  return true;
}

// Tests one value of a field. For kNe and kNotContains it returns the positive answer, equal or
// contained, and matches() inverts it after looking at all the values. Contains ignores ASCII
// case; prefix and suffix do not.
bool compareOne(const std::string& have, FilterOp op, const std::string& want) {
  switch (op) {
    case FilterOp::kContains:
    case FilterOp::kNotContains:
      return absl::StrContains(absl::AsciiStrToLower(have), absl::AsciiStrToLower(want));
    case FilterOp::kPrefix:
      return absl::StartsWith(have, want);
    case FilterOp::kSuffix:
      return absl::EndsWith(have, want);
    default:
      break;
  }
  double a, b;
  int cmp;
  // Numeric order applies only when both sides are numbers: 10 is then greater than 9, and 1.0
  // equals 1. Otherwise the bytes are compared, where "10" sorts before "9".
  if (asNumber(have, &a) && asNumber(want, &b)) {
    cmp = a < b ? -1 : (a > b ? 1 : 0);
  } else {
    cmp = have.compare(want);
    cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
  }
  switch (op) {
    case FilterOp::kEq:
    case FilterOp::kNe:
      return cmp == 0;
    case FilterOp::kGt:
      return cmp > 0;
    case FilterOp::kGe:
      return cmp >= 0;
    case FilterOp::kLt:
      return cmp < 0;
    case FilterOp::kLe:
      return cmp <= 0;
    default:
      return false;
  }
}

bool matches(const FilterNode& n, const FilterExpr::FieldValues& record, const Variables& vars) {
  switch (n.kind) {
    case FilterNode::Kind::kAnd:
      return std::all_of(n.children.begin(), n.children.end(),
                         [&](const NodePtr& c) { return matches(*c, record, vars); });
    case FilterNode::Kind::kOr:
      return std::any_of(n.children.begin(), n.children.end(),
                         [&](const NodePtr& c) { return matches(*c, record, vars); });
    case FilterNode::Kind::kCompare:
      break;
  }
  std::string want = n.value;
  if (n.value_kind == FilterNode::ValueKind::kVariable) {
    auto it = vars.find(n.value);
    // An unset variable is compared as empty text. Since every text contains the empty one, a ~
    // test against it holds for any field that has a value.
    want = it == vars.end() ? std::string() : it->second;
  }
  std::vector<std::string> have = record(n.field);
  bool any = std::any_of(have.begin(), have.end(), [&](const std::string& h) { return compareOne(h, n.op, want); });
  // Negation covers the field as a whole: with values a and b, != 'a' is false because one value
  // equals it. A field without values passes both negated operators and fails the others.
  return (n.op == FilterOp::kNe || n.op == FilterOp::kNotContains) ? !any : any;
}

// Translates between two separate enums. A new FilterOp needs its own case here, or it would reach
// the engine as kEq.
search::CompareOp compareOp(FilterOp op) {
  switch (op) {
    case FilterOp::kEq: return search::CompareOp::kEq;
    case FilterOp::kNe: return search::CompareOp::kNe;
    case FilterOp::kGt: return search::CompareOp::kGt;
    case FilterOp::kGe: return search::CompareOp::kGe;
    case FilterOp::kLt: return search::CompareOp::kLt;
    case FilterOp::kLe: return search::CompareOp::kLe;
    case FilterOp::kContains: return search::CompareOp::kContains;
    case FilterOp::kNotContains: return search::CompareOp::kNotContains;
    case FilterOp::kPrefix: return search::CompareOp::kPrefix;
    case FilterOp::kSuffix: return search::CompareOp::kSuffix;
  }
  return search::CompareOp::kEq;
}

// Rebuilds the tree as engine conditions, with AND as kAll and OR as kAny, and puts the current
// variable values in place. The recursion is no deeper than the nesting the parser allowed.
search::Cond bind(const FilterNode& n, const Variables& vars) {
  search::Cond c;
  switch (n.kind) {
    case FilterNode::Kind::kAnd:
    case FilterNode::Kind::kOr:
      c.kind = n.kind == FilterNode::Kind::kAnd ? search::Cond::Kind::kAll : search::Cond::Kind::kAny;
      for (const NodePtr& child : n.children) c.children.push_back(bind(*child, vars));
      return c;
    case FilterNode::Kind::kCompare:
      break;
  }
  c.kind = search::Cond::Kind::kCompare;
  c.field = n.field;
  c.op = compareOp(n.op);
  if (n.value_kind == FilterNode::ValueKind::kVariable) {
    auto it = vars.find(n.value);
    c.values.push_back(it == vars.end() ? std::string() : it->second);
    // Both an unset variable and one set to empty bind as empty text; written holds the name only
    // for the unset one, which keeps the two apart.
    if (it == vars.end()) c.written = n.value;
  } else {
    c.values.push_back(n.value);
  }
  return c;
}

}  // namespace

search::Cond FilterExpr::Bind(const Variables& vars) const { return bind(*root_, vars); }

// Blank text is an error here, a missing field name at offset 0, unlike a step condition, where
// blank means it holds. A successful parse therefore has a root, which Bind and Matches
// dereference unchecked.
Result<FilterExpr> FilterExpr::Parse(std::string_view text) {
  OSTCLI_TRY(NodePtr root, Parser(text).Parse());
  return FilterExpr(std::move(root));
}

bool FilterExpr::Matches(const FieldValues& record, const Variables& vars) const {
  return matches(*root_, record, vars);
}

}  // namespace ostcli::server
