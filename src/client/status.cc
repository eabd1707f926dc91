/*
 * Builds and reads errors that carry a gRPC status code. StatusError writes a fixed prefix in
 * front of the service's message, and StatusOf removes it again, both through StatusPrefix, so the
 * two stay in step.
 */
#include "client/status.h"

#include <array>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace ostcli::client {

namespace {

// The names of the codes, in code order.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",           "Canceled",          "Unknown",          "InvalidArgument",
    "DeadlineExceeded", "NotFound",      "AlreadyExists",    "PermissionDenied",
    "ResourceExhausted", "FailedPrecondition", "Aborted",     "OutOfRange",
    "Unimplemented", "Internal",         "Unavailable",      "DataLoss",
    "Unauthenticated",
};

std::string StatusPrefix(int code) {
  return absl::StrCat("rpc error: code = ", CodeName(code), " desc = ");
}

}  // namespace

std::string CodeName(int code) {
  // Both bounds guard the array index; -1 gives "Code(-1)" and 17 gives "Code(17)".
  if (code >= 0 && code < static_cast<int>(kCodeNames.size())) {
    return std::string(kCodeNames[code]);
  }
  return absl::StrCat("Code(", code, ")");
}

Error StatusError(int code, std::string_view message) {
  return Error::WithCode(code, StatusPrefix(code).append(message));
}

// An error without a code matches nothing, not even kUnknown.
bool HasCode(const Error& err, Code code) {
  std::optional<int> c = err.Code();
  return c.has_value() && *c == static_cast<int>(code);
}

StatusParts StatusOf(const Error& err) {
  std::optional<int> code = err.Code();
  if (!code.has_value()) return {"Unknown", err.Text()};
  // The error that carries the code: strip its conventional prefix when
  // the error is the service's own, unwrapped.
  const std::string prefix = StatusPrefix(*code);
  // A wrapped error keeps its whole text, since cutting it would lose the context added by the
  // wrapper.
  if (err.Cause() == nullptr && absl::StartsWith(err.Text(), prefix)) {
    return {CodeName(*code), err.Text().substr(prefix.size())};
  }
  return {CodeName(*code), err.Text()};
}

}  // namespace ostcli::client
