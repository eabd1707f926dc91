#pragma once
// Error and Result<T>: errors as values.
//
// An Error is immutable and cheap to copy (it shares its node). It has a
// text, an optional cause (the error it wraps) and an optional gRPC status
// code. Wrapping writes "context: cause" and keeps the cause, so identity
// tests (Is) and the status code (Code) work through any number of wrappers.
//
// Result<T> holds either a T or an Error; Result<void> holds nothing or an
// Error. Both are values: nothing here throws.
//
// Thread rule: Error and Result are plain values; an Error may be shared
// between threads freely.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ostcli {

class Error {
 public:
  // A new error with the given text and no cause.
  static Error New(std::string text);
  // "context: <cause text>", keeping cause for Is() and Code().
  static Error Wrap(std::string_view context, const Error& cause);
  // A new error whose text is formed by the caller but which still wraps
  // cause (for texts such as "could not get key: %v" where the cause is not
  // at the end, or where the wording differs).
  static Error WrapWithText(std::string text, const Error& cause);
  // A service error: text as given (conventionally
  // "rpc error: code = NotFound desc = ..."), with its gRPC status code.
  static Error WithCode(int grpc_code, std::string text);

  // The full text, as %v prints it.
  const std::string& Text() const;
  // The wrapped error, if any.
  const Error* Cause() const;
  // True when this error or any error it wraps is target (the same error
  // value, as made by New; copies of an Error are the same error).
  bool Is(const Error& target) const;
  // The gRPC status code of the first error in the chain that has one.
  std::optional<int> Code() const;

  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok()
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace ostcli

#define OSTCLI_CONCAT_INNER(a, b) a##b
#define OSTCLI_CONCAT(a, b) OSTCLI_CONCAT_INNER(a, b)

// OSTCLI_TRY(auto x, Compute()); declares x from a Result, or returns its
// error from the enclosing function.
#define OSTCLI_TRY(decl, expr) \
  OSTCLI_TRY_IMPL(OSTCLI_CONCAT(ostcli_try_, __LINE__), decl, expr)
#define OSTCLI_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                     \
  if (!tmp.ok()) return tmp.error();     \
  decl = std::move(tmp).value()

// OSTCLI_RETURN_IF_ERROR(DoThing()); returns the error of a Result.
#define OSTCLI_RETURN_IF_ERROR(expr)                                   \
  do {                                                                 \
    auto ostcli_status_ = (expr);                                      \
    if (!ostcli_status_.ok()) return ostcli_status_.error();           \
  } while (0)
