#pragma once
// Step conditions: when a pipeline step runs.
//
//   !x          x is absent or empty
//   x           x is present and not empty
//   x != ''     x is not the text (absent counts as empty)
//   x == 'text' x is the text
// joined by && (binding tighter) and ||, with parentheses. Texts are in
// single or double quotes; a backslash escapes the next character.
// An empty condition always holds.
//
// Thread rule: a parsed Condition is immutable and may be shared.

#include <memory>
#include <string>
#include <string_view>

#include "server/variables.h"
#include "util/result.h"

namespace ostcli::server {

class Condition {
 public:
  // The error names the condition and the place where it stops making sense.
  static Result<Condition> Parse(std::string_view text);
  bool Holds(const Variables& vars) const;

  struct Node;

 private:
  explicit Condition(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;  // null for the empty condition
};

}  // namespace ostcli::server
