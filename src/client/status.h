#pragma once
// Service errors: gRPC status codes, their names, and the error value a
// failed call becomes.
//
// A failed call's error is Error::WithCode(code, "rpc error: code = <Name>
// desc = <message>"); its code stays readable through wrapping with
// err.Code(). The commands that show "code: %v message: %v" take both parts
// from StatusOf.
//
// Thread rule: pure functions.

#include <string>
#include <string_view>

#include "util/result.h"

namespace ostcli::client {

// The gRPC status codes.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "OK", "Canceled", "Unknown", "InvalidArgument", ... "Unauthenticated";
// any other number gives "Code(N)".
std::string CodeName(int code);

// The error of a failed call: code and the service's message, with the text
// "rpc error: code = <Name> desc = <message>".
Error StatusError(int code, std::string_view message);

// True when err (or an error it wraps) carries code.
bool HasCode(const Error& err, Code code);

// The status parts of an error, for messages that show code and message
// apart. A service error gives its code name and the service's message
// (when wrapped, the whole text of err); any other error gives "Unknown"
// and its text.
struct StatusParts {
  std::string code_name;
  std::string message;
};
StatusParts StatusOf(const Error& err);

}  // namespace ostcli::client
