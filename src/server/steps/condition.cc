/*
 * Parses a step condition into a tree of nodes and evaluates it against the variables. The parser
 * descends from || to && to single tests, which is what makes && bind tighter. Parsing stops at
 * the first error, while evaluation cannot fail: a variable that is absent simply reads as empty
 * text.
 */
#include "server/steps/condition.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "util/go_format.h"

namespace ostcli::server {

// The kind decides which fields count: kAnd and kOr use left and right, kNot and kSet only the
// name, kEq and kNe the name and the text.
struct Condition::Node {
  enum class Kind { kAnd, kOr, kNot, kSet, kEq, kNe };
  Kind kind;
  std::string name;
  std::string text;
  std::shared_ptr<const Node> left, right;
};

namespace {

using Node = Condition::Node;
using NodePtr = std::shared_ptr<const Node>;

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<NodePtr> Parse() {
    OSTCLI_TRY(NodePtr n, parseOr());
    skip();
    // Catches leftovers after a complete condition: "a b" parses a and then fails at offset 2.
    if (i_ != s_.size()) return fail("unexpected text");
    return n;
  }

 private:
  Error fail(std::string_view what) {
    return Error::New(absl::StrCat("invalid condition ", ShortQuote(s_), ": ", std::string(what), " at offset ", i_));
  }
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool eat(std::string_view tok) {
    skip();
    if (s_.substr(i_, tok.size()) == tok) {
      i_ += tok.size();
      return true;
    }
    return false;
  }

  // Groups from the left, so a || b || c becomes (a || b) || c.
  Result<NodePtr> parseOr() {
    OSTCLI_TRY(NodePtr left, parseAnd());
    while (eat("||")) {
      OSTCLI_TRY(NodePtr right, parseAnd());
      left = std::make_shared<Node>(Node{Node::Kind::kOr, "", "", left, right});
    }
    return left;
  }
  Result<NodePtr> parseAnd() {
    OSTCLI_TRY(NodePtr left, parseAtom());
    while (eat("&&")) {
      OSTCLI_TRY(NodePtr right, parseAtom());
      left = std::make_shared<Node>(Node{Node::Kind::kAnd, "", "", left, right});
    }
    return left;
  }
  Result<NodePtr> parseAtom() {
    if (eat("(")) {
      OSTCLI_TRY(NodePtr inner, parseOr());
      if (!eat(")")) return fail("missing )");
      return inner;
    }
    // Negation takes a bare name only, so !(a) fails with a missing name. The check for = reports
    // a comparison that lacks its left side, as in != 'x'.
    if (eat("!") ) {
      if (eat("=")) return fail("missing variable name");
      OSTCLI_TRY(std::string name, parseName());
      return std::make_shared<const Node>(Node{Node::Kind::kNot, name, "", nullptr, nullptr});
    }
    OSTCLI_TRY(std::string name, parseName());
    Node::Kind kind;
    if (eat("==")) {
      kind = Node::Kind::kEq;
    } else if (eat("!=")) {
      kind = Node::Kind::kNe;
    } else {
      return std::make_shared<const Node>(Node{Node::Kind::kSet, name, "", nullptr, nullptr});
    }
    OSTCLI_TRY(std::string text, parseText());
    return std::make_shared<const Node>(Node{kind, name, text, nullptr, nullptr});
  }
  Result<std::string> parseName() {
    skip();
    size_t start = i_;
    while (i_ < s_.size() && nameChar(s_[i_])) ++i_;
    if (i_ == start) return fail("missing variable name");
    return std::string(s_.substr(start, i_ - start));
  }
  Result<std::string> parseText() {
    skip();
    if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return fail("missing quoted text");
    char quote = s_[i_++];
    std::string out;
    while (i_ < s_.size() && s_[i_] != quote) {
      // A backslash makes the next character literal, so 'it\'s' reads as it's and the escaped
      // quote does not end the text.
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      out += s_[i_++];
    }
    if (i_ >= s_.size()) return fail("unterminated text");
    ++i_;
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The view points into vars and is valid only while the map is unchanged. Absent and empty
// variables look the same to the caller.
std::string_view lookup(const Variables& vars, const std::string& name) {
  auto it = vars.find(name);
  return it == vars.end() ? std::string_view() : std::string_view(it->second);
}

bool eval(const Node& n, const Variables& vars) {
  switch (n.kind) {
    case Node::Kind::kAnd:
      return eval(*n.left, vars) && eval(*n.right, vars);
    case Node::Kind::kOr:
      return eval(*n.left, vars) || eval(*n.right, vars);
    case Node::Kind::kNot:
      return lookup(vars, n.name).empty();
    case Node::Kind::kSet:
      return !lookup(vars, n.name).empty();
    case Node::Kind::kEq:
      return lookup(vars, n.name) == n.text;
    case Node::Kind::kNe:
      // With x absent, x != 'a' holds and x != '' does not.
      return lookup(vars, n.name) != n.text;
  }
  return false;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

Result<Condition> Condition::Parse(std::string_view text) {
  if (blank(text)) return Condition(nullptr);
  // The nodes copy their names and texts, so the Condition does not depend on the caller's text
  // afterwards.
  OSTCLI_TRY(NodePtr root, Parser(text).Parse());
  return Condition(std::move(root));
}

// A null root comes from blank text and holds without looking at the variables.
bool Condition::Holds(const Variables& vars) const { return !root_ || eval(*root_, vars); }

}  // namespace ostcli::server
