/*
 * Implements Error as a shared pointer to a constant node. Wrapping stores the cause inside the
 * new node, forming a chain that Is and Code walk from the outermost error inwards.
 */
#include "util/result.h"

namespace ostcli {

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  std::optional<int> code;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::nullopt, std::nullopt}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return WrapWithText(std::move(text), cause);
}

Error Error::WrapWithText(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause, std::nullopt}));
}

Error Error::WithCode(int grpc_code, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::nullopt, grpc_code}));
}

const std::string& Error::Text() const { return node_->text; }

// The pointer refers into this error's node, so it is valid only while some Error still holds that
// node.
const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares node addresses, not texts: two errors made separately with equal text differ.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

std::optional<int> Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // The outermost code wins over any deeper one.
    if (e->node_->code) return e->node_->code;
  }
  return std::nullopt;
}

}  // namespace ostcli
